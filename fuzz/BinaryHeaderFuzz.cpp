// Both message-header readers on arbitrary bytes: each answers true or false;
// nothing is thrown and nothing is read outside the buffer.
#include <cstdint>
#include <cstdlib>

#include "cluster/BinaryTransferHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t offset = 0;
  ZelMediaProtocol::ZelMediaVideoBinaryTransferResponseHeader video;
  if (ZelCluster::ReadVideoBinaryTransferResponseHeader(data, size, offset, video) &&
      (offset < 4 || offset > size))
    std::abort();
  offset = 0;
  ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader audio;
  if (ZelCluster::ReadAudioBinaryTransferResponseHeader(data, size, offset, audio)) {
    if (offset < 4 || offset > size) std::abort();
    // What was read writes as the library stores it and reads back the same.
    auto text = ZelMediaProtocol::ToSerializerWrappedJSON(audio);
    auto message = ZelMediaProtocol::MakeBinaryTransferMessage(text, nullptr, 0);
    ZelMediaProtocol::ZelMediaAudioBinaryTransferResponseHeader again;
    if (!ZelCluster::ReadAudioBinaryTransferResponseHeader(message.data(), message.size(), offset,
                                                           again) ||
        !(again == audio))
      std::abort();
  }
  return 0;
}
