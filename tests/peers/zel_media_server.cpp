// A render node's media-server process for tests: hosts the receiving side of
// uploads on loopback (see support/MediaServerHost.h). Prints
// "rpc=N bts=M control=K", then one line per central-server event, and runs
// until its standard input closes, it gets SIGTERM, or the control RPC stops it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/MediaServerHost.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", zeltest::MediaServerOptions::Usage().c_str());
      return 0;
    }
  std::string error;
  auto options = zeltest::MediaServerOptions::Parse(args, error);
  if (!options) {
    std::fprintf(stderr, "zel_media_server: %s\n%s\n", error.c_str(),
                 zeltest::MediaServerOptions::Usage().c_str());
    return 2;
  }
  // Blocked before any thread starts, so only the signal descriptor sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  int signals = signalfd(-1, &term, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);

  std::mutex out;
  auto print = [&out](const std::string& line) {
    std::lock_guard<std::mutex> lock(out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto host = zeltest::MediaServerHost::Start(*options, print, error);
  if (!host) {
    std::fprintf(stderr, "zel_media_server: %s\n", error.c_str());
    return 1;
  }
  print(host->PortLine());
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
    int n = poll(fds, 2, 200);
    if (n > 0 && (fds[1].revents & POLLIN)) break;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      if (read(0, buf, sizeof(buf)) <= 0) break;
    }
    if (host->WaitStopRequested(std::chrono::milliseconds(0))) break;
  }
  host->Stop();
  print("stopped");
  return 0;
}
