// A decoding helper that misbehaves in the way its last argument names, so
// the tests see what the library does with one:
//   hang        reads requests and never answers
//   exit        ends on the first request
//   short       answers with a few bytes
//   wrong-size  answers with another staging size than asked for
//   wrong-sequence  answers a request that was not made
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "codec/jxr/JXRHelperProtocol.h"

using namespace JXRCodec::helper;

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  for (;;) {
    Request q;
    char control[64];
    iovec iov{&q, sizeof q};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(kControlFd, &msg, 0) <= 0) return 0;
    if (mode == "hang") {
      pause();
    } else if (mode == "exit") {
      return 3;
    }
    Reply r;
    r.sequence = q.sequence;
    r.stagingBytes = uint64_t(q.decode.stagingStride) * q.decode.stagingRows;
    size_t bytes = sizeof r;
    if (mode == "short") bytes = 6;
    if (mode == "wrong-size") r.stagingBytes += 1;
    if (mode == "wrong-sequence") r.sequence += 7;
    send(kControlFd, &r, bytes, MSG_NOSIGNAL);
  }
}
