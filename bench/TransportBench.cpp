// Loopback throughput of 1 MiB messages and the round trip of a small RPC call,
// each beside a plain Boost.Asio loop moving the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchPeers.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCMessage.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace ser = moxcore::serialization;

constexpr size_t kMessage = 1 << 20;
// One iteration moves 64 messages, 64 MiB in all.
constexpr int kBurst = 64;

// Lets a benchmark thread wait for work finished on other threads. The count is never reset, so
// callers wait for a running total.
struct Counter {
  std::mutex m;
  std::condition_variable c;
  uint64_t n = 0;
  void Add(uint64_t k) {
    std::lock_guard<std::mutex> l(m);
    n += k;
    c.notify_all();
  }
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> l(m);
    // The condition is checked before sleeping, so an Add that came before the wait is not missed.
    c.wait(l, [&] { return n >= target; });
  }
};

void BM_SessionThroughput1MiB(benchmark::State& state) {
  auto transport = moxtransport::SocketTransport::Create(2);
  // The server is asked for port 0 and the client takes the real number from GetPort.
  auto server = transport->ServerStart(0, true);
  Counter received;
  server->AddSessionOpenedHandler([&](const moxtransport::SessionPtr& s) {
    s->AddDataHandler([&](const moxtransport::SessionPtr&, const moxtransport::ByteVectorPtr& b) {
      received.Add(b->size());
      return 0;
    });
    return 0;
  });
  auto session = transport->ClientStart("127.0.0.1", server->GetPort());
  // The same buffer is queued for every message, so its content must stay unchanged while sends
  // are pending.
  auto buffer = moxcore::utility::RecycledMemory::Create(kMessage);
  std::fill(buffer->GetData(), buffer->GetData() + kMessage, 0x5A);
  uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) session->SendBuffer(buffer);
    target += kBurst * kMessage;
    // Waiting for the receiver makes the timing cover delivery and not just queueing. It also
    // keeps at most one burst in flight.
    received.WaitFor(target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * kMessage);
}
BENCHMARK(BM_SessionThroughput1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The plain loop: a gather write of length word and payload, a reader thread
// reading the word and the payload into one reused buffer.
void BM_RawAsioThroughput1MiB(benchmark::State& state) {
  // Only blocking calls are used, so the context is never run.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket writer(io), reader(io);
  // connect can finish before accept is called, because the listening socket already queues
  // connections; one thread can therefore do both.
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  writer.set_option(tcp::no_delay(true));
  Counter received;
  std::thread readThread([&] {
    std::vector<uint8_t> body(kMessage);
    uint8_t len[4];
    boost::system::error_code ec;
    for (;;) {
      // Returns once all four bytes are there. The error at the end of the stream is the normal
      // way out of this thread.
      asio::read(reader, asio::buffer(len), ec);
      if (ec) return;
      // Little-endian: the bytes 0, 0, 0x10, 0 give 0x10 << 16 = 1048576, the size of body. The
      // writer sends no other length, so the read below fits.
      uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
      asio::read(reader, asio::buffer(body.data(), n), ec);
      if (ec) return;
      received.Add(n);
    }
  });
  std::vector<uint8_t> payload(kMessage, 0x5A);
  uint8_t len[4] = {0, 0, 0x10, 0};
  uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(len), asio::buffer(payload)};
      asio::write(writer, bufs);
    }
    target += kBurst * kMessage;
    received.WaitFor(target);
  }
  // Closing the writer ends the reader's blocking read; joining first would wait forever.
  writer.close();
  readThread.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * kMessage);
}
BENCHMARK(BM_RawAsioThroughput1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sorts the caller's samples in place. With 20000 of them the median is entry 10000 and p99 entry
// 19800; the limit keeps the index inside the vector.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_RPCRoundTrip(benchmark::State& state) {
  auto transport = moxtransport::SocketTransport::Create(1);
  auto registrar = moxmarshal::MessageRegistrar::Create();
  // The handler answers with its own argument under the key value, so the server does next to no
  // work of its own.
  registrar->Register("bench.Ping", moxmarshal::MakeFunctionRequestHandler(
                                        std::function<void(moxmarshal::Responder&, int64_t)>(
                                            [](moxmarshal::Responder& r, int64_t v) {
                                              auto o = ser::MakeObject();
                                              ser::AddToObject(o, "value", ser::MakeValue(v));
                                              r.SendGeneralResult(o);
                                            })));
  auto server = moxmarshal::RPCServer::Create(transport, 0, true, registrar);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", server->GetPort()), u"bench",
                               moxmarshal::MessageRegistrar::Create());
  auto params = ser::MakeArray();
  ser::AppendToArray(params, ser::MakeValue(int64_t(7)));
  auto call = ser::BuildCall("bench.Ping", params);
  Counter answered;
  std::vector<double> us;
  uint64_t target = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Both the result and the error callback count, so an error reply ends the wait too instead of
    // blocking the loop.
    client.SendRequest(
        call, [&](const ser::VariantPtr&, int64_t) { answered.Add(1); },
        [&](int32_t, const std::u16string&, int64_t) { answered.Add(1); });
    // One call is outstanding at a time, so each sample is a full round trip including the wake-up
    // of this thread.
    answered.WaitFor(++target);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ReportPercentiles(state, us);
}
// The fixed count gives both sides the same number of samples for their percentiles. It also
// becomes part of the benchmark's name, which the peer pattern carries over with its wildcard.
BENCHMARK(BM_RPCRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The same request and answer texts, framed the same way, bounced by a thread.
void BM_RawAsioPingPong(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  auto params = ser::MakeArray();
  ser::AppendToArray(params, ser::MakeValue(int64_t(7)));
  std::string request = moxmarshal::EncodeRequest(1, ser::BuildCall("bench.Ping", params));
  auto value = ser::MakeObject();
  ser::AddToObject(value, "value", ser::MakeValue(int64_t(7)));
  std::string reply = moxmarshal::EncodeResult(1, value);
  // Puts a four-byte little-endian length in front of the text: 300 bytes give 2C 01 00 00.
  auto frame = [](const std::string& s) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(s.size() >> (8 * i));
    return f + s;
  };
  std::string requestFrame = frame(request), replyFrame = frame(reply);
  std::thread bouncer([&] {
    // Every request is identical, so the thread reads a fixed number of bytes and does not parse
    // the length.
    std::vector<char> in(requestFrame.size());
    boost::system::error_code ec;
    for (;;) {
      asio::read(server, asio::buffer(in), ec);
      if (ec) return;
      asio::write(server, asio::buffer(replyFrame), ec);
      if (ec) return;
    }
  });
  std::vector<char> in(replyFrame.size());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    asio::write(client, asio::buffer(requestFrame));
    // Reads exactly one reply, so nothing is left in the socket for the next iteration.
    asio::read(client, asio::buffer(in));
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Ends the bouncer's pending read with an error, so the join below can return.
  client.close();
  bouncer.join();
  ReportPercentiles(state, us);
}
BENCHMARK(BM_RawAsioPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

// The ratio column's peers (BenchPeers.h).
const bool kPeers = zelbench::DeclarePeers(
    "BM_SessionThroughput1MiB/real_time => BM_RawAsioThroughput1MiB/real_time;"
    "BM_RPCRoundTrip/(.*) => BM_RawAsioPingPong/\\1");

BENCHMARK_MAIN();
