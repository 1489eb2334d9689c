// Render nodes' binary messages, handshake echoes and ConnectToServer replies
// are peer bytes: nothing may crash, and partial messages stay within bounds.
#include <boost/any.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelClusterConnectToServer.h"
#include "moxcore/debug/DebugDatabase.h"

namespace {

// Left alive at exit: its executors may still run then.
ZelMedia::ZelCluster::Ptr& Cluster() {
  static auto* cluster = new ZelMedia::ZelCluster::Ptr([] {
    moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
    ZelMedia::ZelCluster::PartialLimits limits;
    limits.maxBytesPerMessage = 1 << 16;
    limits.maxBytesTotal = 1 << 17;
    limits.maxMessages = 4;
    // Sets kept from earlier inputs would otherwise expire by the clock, and a
    // run would then depend on the machine's speed; the count and byte limits
    // bound what stays.
    limits.maxAge = std::chrono::hours(24);
    ZelMedia::ZelCluster::SetPartialLimitsForTesting(limits);
    return ZelMedia::ZelCluster::Create({});
  }());
  return *cluster;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& cluster = Cluster();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  try {
    ZelMediaProtocol::ReadSessionHandshakeJSON(all);
  } catch (const std::exception&) {
  }
  try {
    auto v = moxcore::serialization::JSONParse(all);
    ZelMediaProtocol::ReadConnectToServerReply(*v);
  } catch (const std::exception&) {
  }
  // A sequence of messages: kind byte, little-endian u16 length, bytes.
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t kind = data[at];
    size_t len = data[at + 1] | (size_t(data[at + 2]) << 8);
    at += 3;
    len = std::min(len, size - at);
    auto bytes = std::make_shared<std::vector<uint8_t>>(data + at, data + at + len);
    at += len;
    if (kind & 1)
      cluster->OnProcessReceivedAudioMessage(nullptr, bytes);
    else
      cluster->OnProcessReceivedVideoMessage(nullptr, bytes);
    auto limits = ZelMedia::ZelCluster::GetPartialLimits();
    if (cluster->GetPartialBytesHeld() > limits.maxBytesTotal ||
        cluster->GetPartialMessageCount() > limits.maxMessages)
      std::abort();
  }
  return 0;
}
