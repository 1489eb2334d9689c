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
#include "moxcore/threads/Executor.h"

namespace {

bool Configure() {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelMedia::ZelCluster::PartialLimits limits;
  limits.maxBytesPerMessage = 1 << 16;
  limits.maxBytesTotal = 1 << 17;
  limits.maxMessages = 4;
  // Expiry by the clock would make a run depend on the machine's speed.
  limits.maxAge = std::chrono::hours(24);
  ZelMedia::ZelCluster::SetPartialLimitsForTesting(limits);
  return true;
}

}  // namespace

// A fresh cluster for every input, so that what one input leaves behind (or a
// leak check's second run of it) cannot change how the next one goes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = Configure();
  (void)configured;
  auto cluster = ZelMedia::ZelCluster::Create({});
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
  // What the messages handed on to the executors (quality reports' routing,
  // which holds the cluster) ends within this input, so that it neither races
  // the next input nor counts as its coverage.
  moxcore::threads::GetCPUBoundExecutor()->WaitForIdle();
  cluster->GetIOExecutor()->WaitForIdle();
  return 0;
}
