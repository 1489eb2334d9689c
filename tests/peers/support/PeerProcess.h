#pragma once
// Starts a test peer as a process of its own and reads the line of ports it
// prints. The peer ends when its standard input closes, or by Kill().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zeltest {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts the program and waits (at most timeoutMs) for its first output line.
  // A peer built with the sanitizers starts slowly on a loaded machine, hence
  // the generous default.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             int timeoutMs = 30000) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    mStdin = in[1];
    mStdout = out[0];
    fcntl(mStdin, F_SETFD, FD_CLOEXEC);
    fcntl(mStdout, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
      mPid = -1;
      return false;
    }
    return ReadLine(mFirstLine, timeoutMs);
  }

  // "key=value key=value" of the first line.
  std::map<std::string, std::string> Values() const {
    std::map<std::string, std::string> out;
    std::istringstream is(mFirstLine);
    std::string word;
    while (is >> word) {
      auto eq = word.find('=');
      if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
  }
  int Port(const std::string& key) const {
    auto v = Values();
    auto it = v.find(key);
    return it == v.end() ? 0 : std::stoi(it->second);
  }
  const std::string& FirstLine() const { return mFirstLine; }

  bool ReadLine(std::string& line, int timeoutMs) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto pos = mBuffer.find('\n');
      if (pos != std::string::npos) {
        line = mBuffer.substr(0, pos);
        mBuffer.erase(0, pos + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{mStdout, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(mStdout, buf, sizeof(buf));
      if (n <= 0) return false;
      mBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  bool WriteLine(const std::string& line) {
    std::string s = line + "\n";
    return write(mStdin, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  void Kill() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
  }

  // Closes its input (the peer's cue to exit) and reaps it.
  void Stop() {
    if (mStdin >= 0) {
      close(mStdin);
      mStdin = -1;
    }
    if (mPid > 0) {
      // A peer that ignores its cue is killed after a while.
      for (int i = 0; i < 500; ++i) {
        if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
          mPid = -1;
          break;
        }
        pollfd p{mStdout, 0, 0};
        poll(&p, 1, 10);
      }
      Kill();
    }
    if (mStdout >= 0) {
      close(mStdout);
      mStdout = -1;
    }
  }

 private:
  pid_t mPid = -1;
  int mStdin = -1;
  int mStdout = -1;
  std::string mBuffer;
  std::string mFirstLine;
};

// The folder the peers are built into.
inline std::string PeerPath(const std::string& name) {
#ifdef ZEL_BINARY_DIR
  return std::string(ZEL_BINARY_DIR) + "/peers/" + name;
#else
  return name;
#endif
}

// Sanitizer builds run the heavy cases with fewer rounds.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace zeltest
