/*
 * Gives cluster tests both ends of a delivery: VideoMessage builds the bytes a render node would
 * send, and RecordingSource keeps what the cluster hands on. The callbacks append to public
 * vectors under one mutex, and tests read those vectors directly. The fields of VideoMessage can
 * be set to disagree with each other, which is how malformed messages are made.
 */
#pragma once
// A recording media source and builders of render-node messages.
#include <functional>
#include <mutex>
#include <vector>

#include "ClusterTestPeers.h"
#include "cluster/BinaryTransferHeaders.h"
#include "peers/support/StandInMediaSource.h"

namespace zeltest {

using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using moxcore::utility::RecycledMemory;
namespace P = ZelMediaProtocol;

// A source as the cluster sees one, recording every delivery.
class RecordingSource final : public StandInMediaSource {
 public:
  // Keeps the buffer pointer as delivered, without copying the bytes.
  struct Delivery {
    Guid request;
    RecycledMemory::Ptr bytes;
  };
  static Olm::InterfaceRef<RecordingSource> Create(P::RenderableSourceIdentifier id) {
    return Olm::InterfaceRef<RecordingSource>::Attach(new RecordingSource(std::move(id)));
  }

  // The delivery is recorded first and then answered with result, so a test can make the source
  // report a failure and still see what arrived.
  Olm::Result OnReceiveVideoMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    video.push_back({id, m});
    return result;
  }
  void UpdateQualityOfService(const P::ZelMediaQualityOfService& r, bool fromRequest) override {
    std::lock_guard<std::mutex> lock(mMutex);
    reports.push_back({r, fromRequest});
  }
  // The quality report that comes with the index is not recorded.
  void OnReceiveGOPIndexMessageBuffer(const Guid& id, const RecycledMemory::Ptr& payload,
                                      const P::ZelMediaQualityOfService&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    gopIndex.push_back({id, payload});
  }
  Olm::Result OnReceiveAudioMessageBuffer(const RecycledMemory::Ptr& m, const Guid& id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    audio.push_back({id, m});
    return result;
  }
  // Only counts the call; recorded deliveries stay as they are.
  void CancelAllRequests() override {
    std::lock_guard<std::mutex> lock(mMutex);
    cancels++;
  }

  // Public so that a test can hold it while it reads the vectors or changes result during running
  // deliveries.
  std::mutex mMutex;
  std::vector<Delivery> video, gopIndex, audio;
  std::vector<std::pair<P::ZelMediaQualityOfService, bool>> reports;
  int cancels = 0;
  Olm::Result result = 0;

 private:
  explicit RecordingSource(P::RenderableSourceIdentifier id) : StandInMediaSource(std::move(id)) {}
};

inline P::RenderableSourceIdentifier AssetId() {
  return {ImmutableString("prod"), ImmutableString("1"), ImmutableString("asset")};
}
// The other form of identifier: one text with empty binary data, where AssetId has three texts.
inline P::RenderableSourceIdentifier LocatorId() {
  return {ImmutableString("loc-1"), Kw::BinaryData()};
}

// Each byte is seed + 7i modulo 256, so Payload(3, 250) gives 250, 1, 8. Different seeds differ at
// every position, which shows up mixed payloads.
inline std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The defaults describe a complete message in a single part: part 0 of 1.
struct VideoMessage {
  Guid id;
  int32_t type = P::kBinaryTransferSessionType_Video;
  uint32_t parts = 1, part = 0;
  P::FrameHashPairList frames;
  Guid gop;
  P::RenderVideoQuality quality{4, 32, 8, 6};
  std::vector<uint8_t> payload;
  int64_t declaredExtra = 0;  // declare more payload than carried
  P::ZelMediaQualityOfService qos;
  // Changes the written "header" object, for members no well-formed record holds.
  std::function<void(const ser::VariantPtr&)> editHeader;

  moxtransport::ByteVectorPtr Bytes() const {
    P::ZelMediaBinaryTransferResponseHeader h;
    h.id = id;
    h.mType = type;
    h.qos = qos;
    // Ten payload bytes with declaredExtra 5 declare 15; a negative value declares fewer than are
    // carried.
    h.payload = static_cast<uint32_t>(payload.size() + declaredExtra);
    h.parts = parts;
    h.part = part;
    auto o = ser::MakeObject();
    auto common = P::SerializeBinaryTransferResponseHeader(h);
    // Runs once the regular members are in place, so the edit can overwrite or remove them before
    // the header joins the message.
    if (editHeader) editHeader(common);
    ser::AddToObject(o, "header", common);
    auto v = ser::MakeObject();
    ser::AddToObject(v, "quality", P::ToVariant(quality));
    ser::AddToObject(v, "frames", P::ToVariant(frames));
    // A null gop leaves the member out instead of writing a null Guid.
    if (!gop.IsNull()) ser::AddToObject(v, "gopid", P::ToVariant(gop));
    ser::AddToObject(o, "videoHeader", v);
    // The payload is framed with its true size, whatever the header declares.
    return std::make_shared<std::vector<uint8_t>>(
        P::MakeBinaryTransferMessage(ser::GetJSONUTF8String(*o), payload.data(), payload.size()));
  }
};

}  // namespace zeltest
