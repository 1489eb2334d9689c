/*
 * Runs each JPEG XR decode in a separate helper process and moves the data through a memory region
 * shared with it. DecodeHelperPool::Decode borrows a HelperProcess with Acquire, starts it if
 * needed, copies the container into the region, sends a request over a socket, checks the reply,
 * passes the decoded bytes to the caller and gives the helper back with Return. The pool's mutex
 * guards the settings, generation, idle list and running count; processes are started, talked to
 * and killed outside it. Each Acquire needs exactly one Return, or the running count drifts.
 */
#include "codec/jxr/JXRDecodeHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "codec/jxr/JXRHelperProtocol.h"

extern char** environ;

namespace JXRCodec {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t(63); }

bool IsExecutable(const std::filesystem::path& p) {
  return !p.empty() && access(p.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(p);
}

std::filesystem::path Beside(const char* file) {
  if (!file || !*file) return {};
  char resolved[PATH_MAX];
  // Links are resolved first; otherwise the parent of /proc/self/exe would be /proc/self and not
  // the program's own directory.
  if (!realpath(file, resolved)) return {};
  return std::filesystem::path(resolved).parent_path() / kHelperProgramName;
}

std::string DescribeExit(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

}  // namespace

std::string FindHelperProgram() {
  if (const char* e = std::getenv("ZELMEDIA_JXR_HELPER"); e && *e) return e;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FindHelperProgram), &info) != 0) {
    const auto p = Beside(info.dli_fname);
    if (IsExecutable(p)) return p.string();
  }
  if (const auto p = Beside("/proc/self/exe"); IsExecutable(p)) return p.string();
#ifdef ZEL_JXR_HELPER_BUILD_PATH
  if (IsExecutable(ZEL_JXR_HELPER_BUILD_PATH)) return ZEL_JXR_HELPER_BUILD_PATH;
#endif
  return kHelperProgramName;
}

// One running helper with its control socket and shared region. Used by one
// decode at a time; the pool hands it out.
class HelperProcess {
 public:
  ~HelperProcess() { Stop(); }

  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             std::string* why) {
    int pair[2];
    // Sequenced packets keep message boundaries, so one recv yields one whole message.
    // Close-on-exec keeps both ends out of other programs the host starts.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      *why = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    mSocket = pair[0];
    int child = pair[1];
    // Moving a descriptor onto itself would keep its close-on-exec flag.
    if (child == helper::kControlFd) {
      child = fcntl(pair[1], F_DUPFD_CLOEXEC, helper::kControlFd + 1);
      close(pair[1]);
      if (child < 0) {
        *why = std::string("fcntl: ") + std::strerror(errno);
        return false;
      }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made in the child does not inherit close-on-exec, so this is the one end that
    // survives into the helper.
    posix_spawn_file_actions_adddup2(&actions, child, helper::kControlFd);
    // The coding library reports some oddities of a stream on standard output,
    // which belongs to the host.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{program, "--serve"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once the host drops its copy, only the helper holds that end, and its exit shows up as a
    // closed socket.
    close(child);
    if (rc != 0) {
      *why = "cannot start " + program + ": " + std::strerror(rc);
      close(mSocket);
      mSocket = -1;
      return false;
    }
    mPid = pid;
    return true;
  }

  int Pid() const { return mPid; }

  // False once the helper closed its end or said something unasked.
  bool Healthy() const {
    if (mSocket < 0) return false;
    pollfd p{mSocket, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  // Room for the container and the staging image; a new region when the old
  // one is too small, or far too large to keep.
  bool Reserve(uint64_t bytes, std::string* why) {
    // Regions up to 64 MiB are never swapped for smaller ones. A 200 MiB region is kept for a
    // request of 50 MiB, but replaced for 49 MiB, since 4 * 49 is below 200.
    if (mBase && bytes <= mBytes && !(mBytes > 64 * kMiB && bytes * 4 < mBytes)) return true;
    const uint64_t size = std::max<uint64_t>((bytes + kMiB - 1) / kMiB * kMiB, kMiB);
    const int fd = memfd_create("zel-jxr-decode", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
      *why = std::string("shared memory: ") + std::strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      *why = std::string("shared memory: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    // The old region goes only after the new one is mapped, so a failure above leaves the helper
    // usable. The call also resets the three region fields, so it must come before they are set.
    ReleaseRegion();
    mRegionFd = fd;
    mBase = static_cast<uint8_t*>(p);
    mBytes = size;
    return true;
  }

  uint8_t* Base() const { return mBase; }

  // Sends one request and waits for its reply. reply is meaningful only on Done; every other
  // result leaves the helper stopped and the region unmapped, so Base() is null from then on.
  HelperStatus Exchange(helper::Request* request, helper::Reply* reply,
                        std::chrono::milliseconds timeout, std::string* detail) {
    request->sequence = ++mSequence;
    request->regionBytes = mBytes;
    request->newRegion = mRegionFd >= 0;
    iovec iov{request, sizeof *request};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (mRegionFd >= 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &mRegionFd, sizeof(int));
    }
    ssize_t n;
    do {
      // Without MSG_NOSIGNAL, writing to a dead helper would raise SIGPIPE in the host.
      n = sendmsg(mSocket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof *request)) return Ended(detail);
    // The helper holds the region now; ours is the mapping.
    if (mRegionFd >= 0) {
      close(mRegionFd);
      mRegionFd = -1;
    }
    // A fixed end time, so that waits cut short by signals do not add up to more than the
    // time-out.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        Stop();
        *detail =
            "gave no answer within " + std::to_string(timeout.count()) + " ms and was stopped";
        return HelperStatus::TimedOut;
      }
      pollfd p{mSocket, POLLIN, 0};
      const int r = poll(&p, 1, int(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno != EINTR) return Ended(detail);
      if (r > 0) break;
    }
    // One byte more than a reply, so that a longer message shows as such.
    alignas(helper::Reply) uint8_t buffer[sizeof(helper::Reply) + 1];
    do {
      n = recv(mSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Ended(detail);
    // A short message fills only part of reply, whose default magic is already the right one, so
    // the size test has to reject it.
    std::memcpy(reply, buffer, std::min(size_t(n), sizeof *reply));
    if (size_t(n) != sizeof *reply || reply->magic != helper::kReplyMagic ||
        reply->sequence != request->sequence) {
      Stop();
      *detail = "answered with " + std::to_string(n) + " bytes that are no reply to request " +
                std::to_string(request->sequence);
      return HelperStatus::BadReply;
    }
    return HelperStatus::Done;
  }

  // Ends the helper for good: it holds nothing worth waiting for.
  int Stop() {
    int status = 0;
    if (mSocket >= 0) {
      close(mSocket);
      mSocket = -1;
    }
    if (mPid > 0) {
      // SIGKILL cannot be caught, so the wait is short; it also keeps a zombie from staying
      // behind. Resetting mPid makes a second Stop, such as the destructor's, do nothing.
      kill(mPid, SIGKILL);
      while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
      }
      mPid = -1;
    }
    ReleaseRegion();
    return status;
  }

 private:
  HelperStatus Ended(std::string* detail) {
    // The socket closed: the helper is ending or gone. Its status says why.
    const int pid = mPid;
    int status = 0;
    if (mSocket >= 0) {
      close(mSocket);
      mSocket = -1;
    }
    if (mPid > 0) {
      // A helper that closed its socket but lingers is stopped all the same.
      const auto until = Clock::now() + std::chrono::seconds(5);
      pid_t w;
      // Polls each millisecond for up to 5 seconds, so that a helper already on its way out can
      // leave its own exit status for DescribeExit.
      while ((w = waitpid(mPid, &status, WNOHANG)) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (w == 0) {
        kill(mPid, SIGKILL);
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      mPid = -1;
    }
    ReleaseRegion();
    *detail = "process " + std::to_string(pid) + " " + DescribeExit(status);
    return HelperStatus::Died;
  }

  void ReleaseRegion() {
    if (mBase) munmap(mBase, mBytes);
    if (mRegionFd >= 0) close(mRegionFd);
    mBase = nullptr;
    mBytes = 0;
    mRegionFd = -1;
  }

  pid_t mPid = -1;
  int mSocket = -1;
  int mRegionFd = -1;  // a new region not yet handed to the helper
  uint8_t* mBase = nullptr;
  uint64_t mBytes = 0;
  uint32_t mSequence = 0;
};

DecodeHelperPool& DecodeHelperPool::Instance() {
  static DecodeHelperPool pool;
  return pool;
}

DecodeHelperPool::DecodeHelperPool() = default;

// Defined here, where HelperProcess is complete; the header only declares it, and destroying the
// idle list needs its destructor.
DecodeHelperPool::~DecodeHelperPool() = default;

void DecodeHelperPool::Configure(const HelperSettings& settings) {
  // Declared outside the locked block, so the helpers are killed and reaped after the mutex is
  // free.
  std::vector<std::unique_ptr<HelperProcess>> stopping;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mSettings = settings;
    // Busy helpers carry the old number, which makes Return stop them instead of keeping them.
    ++mGeneration;
    stopping.swap(mIdle);
    mRunning -= unsigned(stopping.size());
  }
  mIdleChanged.notify_all();
}

std::vector<int> DecodeHelperPool::IdleProcessIds() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<int> out;
  for (auto& h : mIdle) out.push_back(h->Pid());
  return out;
}

size_t DecodeHelperPool::RunningProcesses() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRunning;
}

// Hands out an idle helper or an empty HelperProcess that Decode still has to start. Settings and
// generation are copied under the same lock, so they belong together, and they are read afresh
// after each wait.
std::unique_ptr<HelperProcess> DecodeHelperPool::Acquire(HelperSettings* settings,
                                                         uint64_t* generation) {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    unsigned cap = mSettings.maxProcesses;
    // hardware_concurrency may give 0, which the clamp turns into 1; 6 processors give 3 and 16
    // give 4.
    if (cap == 0) cap = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    *settings = mSettings;
    *generation = mGeneration;
    if (!mIdle.empty()) {
      auto h = std::move(mIdle.back());
      mIdle.pop_back();
      return h;
    }
    if (mRunning < cap) {
      ++mRunning;
      return std::make_unique<HelperProcess>();
    }
    // A busy helper comes back within its time-out.
    mIdleChanged.wait(lock);
  }
}

// A null helper only gives its place back. One taken at generation 3 and returned after Configure
// moved on to 4 is stopped, however healthy.
void DecodeHelperPool::Return(std::unique_ptr<HelperProcess> helper, uint64_t generation) {
  std::unique_ptr<HelperProcess> stopping;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Every helper handed out counts as running until it is kept or stopped,
    // whichever settings it was started with.
    if (helper && generation == mGeneration && helper->Healthy()) {
      mIdle.push_back(std::move(helper));
    } else {
      stopping = std::move(helper);
      --mRunning;
    }
  }
  mIdleChanged.notify_one();
}

HelperAnswer DecodeHelperPool::Decode(const uint8_t* container, size_t size,
                                      const LibraryDecodeRequest& request,
                                      const std::function<void(const uint8_t*)>& useStaging) {
  HelperAnswer answer;
  // Widened before multiplying: a stride and a row count of 65536 give 2^32, which 32 bits cannot
  // hold.
  const uint64_t staging = uint64_t(request.stagingStride) * request.stagingRows;
  const uint64_t stagingAt = Align64(size);
  // The limit is itself a multiple of 64, so a size within it aligns to at most the limit and the
  // subtraction cannot wrap.
  if (size > kHelperMaxRegionBytes || staging > kHelperMaxRegionBytes - stagingAt) {
    answer.status = HelperStatus::Unavailable;
    answer.detail = "the image needs " + std::to_string(stagingAt + staging) +
                    " bytes of shared memory, more than a helper is given";
    return answer;
  }
  HelperSettings settings;
  uint64_t generation = 0;
  std::unique_ptr<HelperProcess> helper = Acquire(&settings, &generation);
  // An idle helper may have died in the meantime (killed from outside, out of
  // memory); that is no reason to fail this decode.
  if (helper->Pid() > 0 && !helper->Healthy()) {
    helper->Stop();
    // The replacement takes over the same place in the pool, so mRunning stays as it is.
    helper = std::make_unique<HelperProcess>();
  }
  if (helper->Pid() <= 0) {
    const std::string program = settings.program.empty() ? FindHelperProgram() : settings.program;
    if (!helper->Start(program, settings.arguments, &answer.detail)) {
      answer.status = HelperStatus::Unavailable;
      Return(nullptr, generation);
      return answer;
    }
  }
  if (!helper->Reserve(stagingAt + staging, &answer.detail)) {
    answer.status = HelperStatus::Unavailable;
    Return(std::move(helper), generation);
    return answer;
  }
  // The container sits at offset 0 and the staging image at the next multiple of 64, so 1000
  // container bytes put it at 1024.
  std::memcpy(helper->Base(), container, size);
  helper::Request q;
  q.containerOffset = 0;
  q.containerBytes = size;
  q.stagingOffset = stagingAt;
  q.decode = request;
  helper::Reply reply;
  // Only whole MiB count: with the default 30 s, a 250 MiB image gets 55 s.
  const auto timeout = settings.timeout + kHelperTimeoutPerMiB * int64_t(staging / kMiB);
  answer.status = helper->Exchange(&q, &reply, timeout, &answer.detail);
  if (answer.status == HelperStatus::Done) {
    if (reply.fault != helper::HelperFault::None) {
      answer.status = HelperStatus::BadReply;
      answer.detail = reply.fault == helper::HelperFault::Region
                          ? "could not map the shared memory"
                          : "found the request outside its shared memory";
      // A stopped helper has no socket, so Healthy fails and Return drops it.
      helper->Stop();
    } else if (reply.stagingBytes != staging || uint32_t(reply.outcome.step) > 4) {
      // A step beyond ReadImage ends here too, so the caller never gets a LibraryStep that does
      // not exist.
      answer.status = HelperStatus::BadReply;
      answer.detail = "answered " + std::to_string(reply.stagingBytes) + " decoded bytes where " +
                      std::to_string(staging) + " were asked for";
      helper->Stop();
    } else {
      answer.outcome = reply.outcome;
      // Runs before Return, while no other decode can get this helper and overwrite its region. A
      // decode the library refused still counts as an answer and keeps the helper.
      if (reply.outcome.step == LibraryStep::Done) useStaging(helper->Base() + stagingAt);
    }
  }
  Return(std::move(helper), generation);
  return answer;
}

}  // namespace JXRCodec
