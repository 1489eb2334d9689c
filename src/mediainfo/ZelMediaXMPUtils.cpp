/*
 * Carries XMP packets between a production and the host, and reduces a packet to a hash of four
 * words. WriteMetaDatum draws a request ID and passes it to WriteXMPToProduction, which stores the
 * packet and posts the write-complete message; WriteMetaDatum then posts the changed message with
 * the same ID. Both messages need a target and go to the station through the UI thread.
 * GetMetaDataHash only fetches the packet and leaves the hashing to ComputeXMPHash.
 */
#include "mediainfo/ZelMediaXMPUtils.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "olm/MixHash.h"
#include "olm/Station.h"
#include "ryhub/MetadataRequestID.h"
#include "tn/MediaMetaDataWriteCompleteMessage.h"
#include "xmp/XMPToolkit.h"

namespace ZelMedia::XMPUtils {

using moxcore::utility::ImmutableString;

namespace {

// Returned both for a packet that throws while it is opened and for a part that has no change ID,
// so callers cannot tell these apart.
constexpr Olm::Result kHashFailed = Olm::MakeResult(0xFFFFFFFFu);

// Returns a reference to the argument or to the static default, so the result must not outlive
// partPath. Applying it twice is harmless: a path that is already resolved comes back unchanged.
const std::string& PartPathOrDefault(const std::string& partPath) {
  static const std::string kMetadataPart = "/metadata";
  return partPath.empty() ? kMetadataPart : partPath;
}

// The payload travels as shared_ptr<void>, so id and typeName must come from the same message
// class as the object it holds.
void Post(const ImmutableString& station, uint32_t id, const std::string& typeName,
          std::shared_ptr<void> payload, bool flag) {
  Olm::Message message;
  message.id = id;
  message.typeName = typeName;
  message.payload = std::move(payload);
  Olm::StationUtils::PostMessageToUIThread(station, message, flag);
}

}  // namespace

Olm::Result GetXMPFromProduction(const ImmutableString& mediaLocatorID,
                                 const ZelCL::ProductionPtr& production, Kw::BinaryData& out) {
  if (!production) return Olm::kResultFailure;
  std::string text;
  production->GetAssetXMP(text, mediaLocatorID);
  // An asset without XMP still counts as success and leaves out untouched. A caller that wants to
  // notice this must pass in an empty out.
  if (!text.empty()) out = Kw::BinaryData(text.data(), text.size());
  return Olm::kSuccess;
}

bool WriteXMPToProduction(const ImmutableString& station,
                          const Olm::InterfaceRef<Tn::IMediaMetaData>& target,
                          const MetadataWriterPtr& writer, const ImmutableString& mediaLocatorID,
                          const Kw::BinaryData& packet, int32_t requestID, bool flag) {
  if (packet.IsEmpty() || mediaLocatorID.IsEmpty() || !writer) return false;
  // Built from pointer and size, so the packet needs no terminating zero and may contain zero
  // bytes.
  std::string text(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize());
  // A packet the production drops must not be told to the host as written.
  if (!writer->SetAssetXMP(mediaLocatorID, text, true)) {
    MOX_TRACE(
        "ZelMediaXMPUtils", 3,
        "WriteXMPToProduction: the production refused the packet of " << mediaLocatorID.UTF8());
    return false;
  }
  // Without a target there is nobody to tell, but the packet is stored, so the write still counts
  // as done.
  if (!target) return true;
  auto payload = std::make_shared<Tn::MediaMetaDataWriteCompleteMessage>();
  payload->leading = 0;
  payload->target = target;
  payload->requestIDs = {requestID};
  Post(station, Tn::MediaMetaDataWriteCompleteMessage::MessageID(),
       Tn::MediaMetaDataWriteCompleteMessage::TypeName(), std::move(payload), flag);
  return true;
}

Olm::Result WriteMetaDatum(const ImmutableString& station,
                           const Olm::InterfaceRef<Tn::IMediaMetaData>& target,
                           const MetadataWriterPtr& writer, const ImmutableString& mediaLocatorID,
                           int32_t datumType, const Kw::BinaryData& packet, bool flag,
                           uint32_t* outRequestID) {
  // Drawn before the checks, so a call that fails has taken an ID too.
  const int32_t requestID = Ryhub::GetNextMetadataRequestID();
  Olm::Result result = Olm::kResultFailure;
  // Only type 0 is written, the same type GetMetaDataHash reads. For another type the result stays
  // at failure if execution continues past the assertion.
  if (datumType != 0) {
    MOX_ASSERT(false, "WriteMetaDatum called with unsupported meta data type!",
               "ZelMedia::XMPUtils::WriteMetaDatum");
  } else if (WriteXMPToProduction(station, target, writer, mediaLocatorID, packet, requestID,
                                  flag)) {
    result = Olm::kSuccess;
  }
  // A successful write without a target also leaves here, with outRequestID unset, because no
  // message carries the ID.
  if (Olm::ResultFailed(result) || !target) return result;

  auto payload = std::make_shared<Tn::MediaMetaDataChangedMessage>();
  payload->target = target;
  payload->requestIDs = {requestID};
  Post(station, Tn::MediaMetaDataChangedMessage::MessageID(),
       Tn::MediaMetaDataChangedMessage::TypeName(), std::move(payload), flag);
  if (outRequestID) *outRequestID = static_cast<uint32_t>(requestID);
  return Olm::kSuccess;
}

Olm::Result GetMetaDataHash(const Olm::InterfaceRef<Tn::IMediaMetaData>& source, uint32_t (&out)[4],
                            const std::string& partPath) {
  const std::string& part = PartPathOrDefault(partPath);
  Kw::BinaryData packet;
  // A failed read leaves the packet empty, which hashes to -1.
  source->ReadMetaDatum(Kw::BinaryData(), 0, Olm::HostValue{0}, packet);
  return ComputeXMPHash(packet, part, out);
}

// Hashes the change ID of the part, not the packet's bytes, so two packets whose part has the same
// change ID give the same hash. On failure out is not written.
Olm::Result ComputeXMPHash(const Kw::BinaryData& packet, const std::string& partPath,
                           uint32_t (&out)[4]) {
  const std::string& part = PartPathOrDefault(partPath);
  try {
    xmpkit::Packet parsed(packet.GetData(), packet.GetSize());
    xmpkit::DocumentOperations operations;
    operations.Open(parsed, std::string());
    const std::string changeID = operations.GetPartChangeID({part});
    if (changeID.empty()) return kHashFailed;

    Olm::HashValue state;
    // The length seeds the fourth state word before any data is mixed in; a change ID of 36
    // characters puts 36 there. Changing the seed or this order would change the resulting hashes.
    state.w[3] = static_cast<uint32_t>(changeID.size());
    Olm::MixHash::MixInData(state, changeID.data(), changeID.size());
    const auto bytes = Olm::HashValueToGuid(state).Bytes();
    // out is a reference to an array, so sizeof gives its full 16 bytes; with a pointer parameter
    // it would give the pointer's size.
    std::memcpy(out, bytes.data(), sizeof(out));
    return Olm::kSuccess;
  } catch (const std::exception& e) {
    // The packet comes from the central server: outside input.
    MOX_TRACE("ZelMediaXMPUtils", 5, "ComputeXMPHash: " << e.what());
    return kHashFailed;
  }
}

}  // namespace ZelMedia::XMPUtils
