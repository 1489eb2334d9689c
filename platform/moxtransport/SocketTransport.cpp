#include "moxtransport/SocketTransport.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "moxcore/trace/Trace.h"
#include "moxtransport/detail/ServerImpl.h"
#include "moxtransport/detail/TransportCore.h"

namespace moxtransport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

void IoRuntime::ThreadsStarting(int count) {
  moxcore::threads::MutexLock lock(mMutex);
  mRunning += count;
}

void IoRuntime::ThreadEnded() {
  {
    moxcore::threads::MutexLock lock(mMutex);
    if (--mRunning > 0) return;
    mEnded.store(true);
    // What was posted between the threads' last look and now is run here.
    if (!ClaimDrainLocked()) return;
  }
  Drain();
}

bool IoRuntime::ClaimDrainLocked() {
  if (mDraining) {
    mDrainAgain = true;
    return false;
  }
  mDraining = true;
  return true;
}

void IoRuntime::ScheduleLateDrain() {
  {
    moxcore::threads::MutexLock lock(mMutex);
    if (!ClaimDrainLocked()) return;
  }
  auto self = shared_from_this();
  moxcore::threads::GetIOBoundExecutor()->Post([self] { self->Drain(); });
}

void IoRuntime::Drain() {
  for (;;) {
    try {
      io.restart();
      io.poll();
    } catch (const std::exception& e) {
      MOX_TRACE("moxtransport", 5, "Exception escaped a transport handler: " << e.what());
      continue;
    } catch (...) {
      MOX_TRACE("moxtransport", 5, "Exception escaped a transport handler");
      continue;
    }
    moxcore::threads::MutexLock lock(mMutex);
    if (!mDrainAgain) {
      mDraining = false;
      return;
    }
    mDrainAgain = false;
  }
}

std::shared_ptr<SessionImpl> TransportCore::MakeSession(tcp::socket socket) {
  std::lock_guard<std::mutex> lock(mutex);
  if (shutdown) return nullptr;
  auto impl = std::make_shared<SessionImpl>(runtime, std::move(socket), settings, executor);
  // Forget sessions that have gone, so the list stays as long as the live ones.
  std::erase_if(sessions, [](const std::weak_ptr<SessionImpl>& w) { return w.expired(); });
  sessions.push_back(impl);
  return impl;
}

namespace {

// After an event one io thread polls for a short while before it sleeps in
// the kernel again: the next message of a call and its reply then finds it
// awake, which spares the sender the wake-up and the message its scheduling
// delay. One io thread polls at a time, and none for a while once a poll
// came back late: the processors are oversubscribed, a poller that loses its
// processor holds up the very messages it waits for, and a sleeper is
// scheduled sooner on waking.
constexpr auto kIoSpin = std::chrono::microseconds(50);
constexpr auto kPreempted = std::chrono::microseconds(30);
constexpr auto kSpinPause = std::chrono::milliseconds(20);

void RunIo(IoRuntime& runtime) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (runtime.io.run_one() == 0) return;  // out of work
    auto last = Clock::now();
    if (last.time_since_epoch().count() < runtime.spinPausedUntil.load()) continue;
    if (runtime.polling.exchange(true)) continue;
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }  // also when a handler throws
    } release{runtime.polling};
    auto until = last + kIoSpin;
    while (!runtime.io.stopped()) {
      size_t ran = runtime.io.poll();
      auto now = Clock::now();
      if (ran > 0) {
        until = now + kIoSpin;
      } else if (now - last > kPreempted) {
        runtime.spinPausedUntil.store((now + kSpinPause).time_since_epoch().count());
        break;
      } else if (now >= until) {
        break;
      }
      last = now;
      std::this_thread::yield();  // a thread woken onto this processor goes first
    }
    if (runtime.io.stopped()) return;
  }
}

}  // namespace

}  // namespace detail

SocketTransport::Ptr SocketTransport::Create(int threadCount, const TransportSettings& settings) {
  return Ptr(new SocketTransport(threadCount < 1 ? 1 : threadCount, nullptr, settings));
}

SocketTransport::Ptr SocketTransport::Create(const moxcore::threads::AsyncExecutorPtr& executor,
                                             const TransportSettings& settings) {
  return Ptr(new SocketTransport(1, executor, settings));
}

SocketTransport::SocketTransport(int threadCount,
                                 const moxcore::threads::AsyncExecutorPtr& executor,
                                 const TransportSettings& settings)
    : mCore(std::make_shared<detail::TransportCore>()) {
  // Writes already pass MSG_NOSIGNAL; this also covers any other write to a
  // socket whose peer has gone.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  mCore->settings = settings;
  mCore->executor = executor;
  mCore->work.emplace(asio::make_work_guard(mCore->runtime->io));
  mCore->runtime->ThreadsStarting(threadCount);
  for (int i = 0; i < threadCount; ++i) {
    mThreads.emplace_back([runtime = mCore->runtime] {
      for (;;) {
        try {
          detail::RunIo(*runtime);
          break;
        } catch (const std::exception& e) {
          MOX_TRACE("moxtransport", 5, "Exception escaped a transport handler: " << e.what());
        } catch (...) {
          MOX_TRACE("moxtransport", 5, "Exception escaped a transport handler");
        }
      }
      runtime->ThreadEnded();
    });
  }
}

SocketTransport::~SocketTransport() { Shutdown(); }

const TransportSettings& SocketTransport::GetSettings() const { return mCore->settings; }

void SocketTransport::Shutdown() {
  std::vector<std::weak_ptr<detail::SessionImpl>> sessions;
  std::vector<std::weak_ptr<detail::ServerImpl>> servers;
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mCore->shutdown) return;
    mCore->shutdown = true;
    sessions.swap(mCore->sessions);
    servers.swap(mCore->servers);
  }
  for (auto& w : servers)
    if (auto s = w.lock()) s->Stop();
  for (auto& w : sessions)
    if (auto s = w.lock()) s->Abort();
  mCore->work.reset();
  // The threads end once the closes and their handlers have run.
  for (auto& t : mThreads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
  mThreads.clear();
}

SessionPtr SocketTransport::ClientStart(const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mCore->shutdown) return nullptr;
  }
  // The connect runs on a context of its own, so a transport thread may call this.
  asio::io_context local;
  tcp::socket socket(local);
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(local);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (!ec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) {
    MOX_TRACE("moxtransport", 5, "ClientStart: cannot resolve " << host);
    return nullptr;
  }
  bool done = false;
  error_code connectError;
  asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    connectError = e;
    done = true;
  });
  local.run_for(std::chrono::milliseconds(mCore->settings.connectTimeoutMs));
  if (!done) {
    socket.close(ec);
    local.run();
    MOX_TRACE("moxtransport", 5, "ClientStart: connect to " << host << ":" << port << " timed out");
    return nullptr;
  }
  if (connectError) {
    MOX_TRACE(
        "moxtransport", 5,
        "ClientStart: connect to " << host << ":" << port << " failed: " << connectError.message());
    return nullptr;
  }
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  int fd = socket.release(ec);
  if (ec) return nullptr;
  tcp::socket adopted(mCore->runtime->io);
  adopted.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  auto impl = mCore->MakeSession(std::move(adopted));
  if (!impl) return nullptr;
  auto handle = std::make_shared<Session>(impl);
  impl->SetHandle(handle);
  impl->Start({});
  return handle;
}

ServerPtr SocketTransport::ServerStart(uint16_t port, bool loopbackOnly) {
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mCore->shutdown) return nullptr;
  }
  error_code ec;
  tcp::acceptor acceptor(mCore->runtime->io);
  tcp::endpoint endpoint(loopbackOnly ? asio::ip::address(asio::ip::address_v4::loopback())
                                      : asio::ip::address(asio::ip::address_v4::any()),
                         port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    MOX_TRACE("moxtransport", 5,
              "ServerStart: cannot listen on port " << port << ": " << ec.message());
    return nullptr;
  }
  auto impl = std::make_shared<detail::ServerImpl>(mCore, std::move(acceptor));
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mCore->shutdown) return nullptr;
    std::erase_if(mCore->servers,
                  [](const std::weak_ptr<detail::ServerImpl>& w) { return w.expired(); });
    mCore->servers.push_back(impl);
  }
  impl->StartAccept();
  return std::make_shared<Server>(impl);
}

}  // namespace moxtransport
