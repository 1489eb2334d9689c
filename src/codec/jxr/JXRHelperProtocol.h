#pragma once
#include <cstdint>

#include "codec/jxr/JXRDecodeStage.h"

// What the host and its decoding helper process say to each other over their
// control socket (one datagram a message); the bytes themselves travel in a
// shared memory region that the host sends along whenever it makes a new one.
namespace JXRCodec::helper {

constexpr uint32_t kRequestMagic = 0x7152584A;  // "JXRq"
constexpr uint32_t kReplyMagic = 0x7252584A;    // "JXRr"

// The helper's fixed descriptor of its control socket.
constexpr int kControlFd = 3;

struct Request {
  uint32_t magic = kRequestMagic;
  uint32_t sequence = 0;
  // A new region comes with a descriptor in the same message.
  uint32_t newRegion = 0;
  uint32_t reserved = 0;
  uint64_t regionBytes = 0;
  uint64_t containerOffset = 0, containerBytes = 0;
  uint64_t stagingOffset = 0;
  LibraryDecodeRequest decode;
};

enum class HelperFault : uint32_t {
  None = 0,
  Region = 1,   // the region could not be mapped
  Request = 2,  // the request does not fit its region
};

struct Reply {
  uint32_t magic = kReplyMagic;
  uint32_t sequence = 0;
  HelperFault fault = HelperFault::None;
  uint32_t reserved = 0;
  // Bytes of staging the helper cleared and decoded into; the host holds it
  // to the request before it reads any of them.
  uint64_t stagingBytes = 0;
  LibraryDecodeOutcome outcome;
};

}  // namespace JXRCodec::helper
