// The decoding helper: runs the coding library's decoder on payloads the host
// puts into shared memory, so that a payload that makes the library crash
// ends this process and not the host. Started by the host with its control
// socket as descriptor 3; ends as soon as the host closes it or dies, even in
// the middle of a decode.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "codec/jxr/JXRHelperProtocol.h"

namespace {

using namespace JXRCodec;
using namespace JXRCodec::helper;

struct Region {
  int fd = -1;
  uint8_t* base = nullptr;
  uint64_t bytes = 0;

  void Release() {
    if (base) munmap(base, bytes);
    if (fd >= 0) close(fd);
    base = nullptr;
    bytes = 0;
    fd = -1;
  }
  bool Map(int newFd, uint64_t newBytes) {
    Release();
    fd = newFd;
    void* p = mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    base = static_cast<uint8_t*>(p);
    bytes = newBytes;
    return true;
  }
};

// One request, with the descriptor of a new region when it brings one.
// Returns 0 when the host closed the socket, -1 on a malformed message.
int Receive(Request* request, int* fd) {
  *fd = -1;
  iovec iov{request, sizeof *request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(kControlFd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  if (size_t(n) != sizeof *request || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      request->magic != kRequestMagic)
    return -1;
  return 1;
}

bool Fits(uint64_t offset, uint64_t bytes, uint64_t region) {
  return offset <= region && bytes <= region - offset;
}

Reply Serve(const Request& q, Region& region) {
  Reply reply;
  reply.sequence = q.sequence;
  const uint64_t staging = uint64_t(q.decode.stagingStride) * q.decode.stagingRows;
  if (!region.base) {
    reply.fault = HelperFault::Region;
    return reply;
  }
  if (!Fits(q.containerOffset, q.containerBytes, region.bytes) ||
      !Fits(q.stagingOffset, staging, region.bytes)) {
    reply.fault = HelperFault::Request;
    return reply;
  }
  uint8_t* out = region.base + q.stagingOffset;
  // Samples the library leaves alone read as 0, as they do in the host's own decode.
  std::memset(out, 0, staging);
  reply.outcome =
      RunLibraryDecode(region.base + q.containerOffset, q.containerBytes, q.decode, out);
  reply.stagingBytes = staging;
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--serve") != 0) {
    std::fprintf(stderr,
                 "%s is started by the ZelMedia library to decode JPEG XR frames; "
                 "it is not meant to be run by hand.\n",
                 argv[0]);
    return 2;
  }
  // A parent-death signal would follow the host thread that started us, not
  // the host, so the socket's hang-up is what ends a helper that is busy.
  std::thread([] {
    pollfd p{kControlFd, POLLRDHUP, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }).detach();
  Region region;
  for (;;) {
    Request q;
    int fd = -1;
    const int got = Receive(&q, &fd);
    if (got == 0) break;
    Reply reply;
    reply.sequence = q.sequence;
    if (got < 0) {
      if (fd >= 0) close(fd);
      reply.fault = HelperFault::Request;
    } else {
      if (q.newRegion) {
        if (fd < 0 || !region.Map(fd, q.regionBytes)) region.Release();
      } else if (fd >= 0) {
        close(fd);
      }
      reply = Serve(q, region);
    }
    if (send(kControlFd, &reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply)) break;
  }
  region.Release();
  return 0;
}
