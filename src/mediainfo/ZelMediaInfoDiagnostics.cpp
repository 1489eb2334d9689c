// What the host's importer testing view and the connection trace show of a
// media info, and the packet it hands to its production.
#include <string>
#include <vector>

#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaXMPUtils.h"
#include "moxcore/config/ZString.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

using moxcore::utility::ImmutableString;
using moxcore::utility::UTF8to16;

// The order of the tests matters. Wrapped media is local whatever its connection state, and the
// cluster is asked for a client only in state 3. "Unknown" covers a connected state for which no
// client can be found.
std::string ZelMediaInfo::GetLocationText() {
  if (Wrapped()) return "Local";
  if (GetConnectionState() != 3) return "Offline";
  ZelCluster::RPCClientPtr client = mCluster ? mCluster->GetRPCClient(mGuid) : nullptr;
  return client ? client->GetIPAddress() : "Unknown";
}

// Adds up over a copied list. A source with both video and audio is in both lists, so its renders
// count in the video total and again in the audio total.
size_t ZelMediaInfo::PendingRenderCount(const std::vector<SourceRef>& sources) {
  size_t count = 0;
  for (const SourceRef& s : sources) count += Concrete(s).GetPendingRenderCount();
  return count;
}

size_t ZelMediaInfo::GetPendingVideoRenderCount() { return PendingRenderCount(CopyVideoSources()); }

size_t ZelMediaInfo::GetPendingAudioRenderCount() { return PendingRenderCount(CopyAudioSources()); }

namespace {

// Shows the count as a number and as a bar of that many dashes: 3 fills the placeholders with "3"
// and "---", and 0 leaves the bar empty.
std::u16string PendingLine(const char* key, size_t count) {
  return moxcore::ZString(key, {UTF8to16(std::to_string(count)), std::u16string(count, u'-')});
}

}  // namespace

Olm::Result ZelMediaInfo::OwnImporterTestingInfo(std::vector<std::u16string>& lines) {
  // Replaces whatever the caller had in lines with the analysis from the metadata. The node
  // address and the two pending lines are then added after it, in that order.
  lines = CopyMetaData().analysis;
  const size_t video = GetPendingVideoRenderCount();
  const size_t audio = GetPendingAudioRenderCount();
  lines.push_back(
      moxcore::ZString("$$$/ZelMedia/ZelMediaInfo/RenderNodeIPAddress=Render Node IP Address : @0",
                       {UTF8to16(GetLocationText()), {}}));
  lines.push_back(PendingLine(
      "$$$/ZelMedia/ZelMediaInfo/PendingVideoRenders=Pending Video Renders : @0 : @1", video));
  lines.push_back(PendingLine(
      "$$$/ZelMedia/ZelMediaInfo/PendingAudioRenders=Pending Audio Renders : @0 : @1", audio));
  return Olm::kSuccess;
}

void ZelMediaInfo::GetConnectionDescription(const std::u16string& assetURL,
                                            const std::string& renderNodeIP, uint16_t videoPort,
                                            uint16_t audioPort) {
  static moxcore::trace::Channel channel("ZelMediaInfo", 5);
  // Tested first so that the text is not built when nobody is listening.
  if (!channel.Enabled()) return;
  std::u16string text = u"{\"Asset URL\" : \"" + assetURL + u"\"},{\"Render Node IP\" : \"";
  // An empty address stands for local rendering, and both ports are then ignored.
  if (renderNodeIP.empty()) {
    text += u"Not set. Local rendering.";
  } else {
    const std::u16string ip = UTF8to16(renderNodeIP);
    // The audio label has no colon before the address; log readers match it as it is.
    text += u"Video Binary Transfer IP: " + ip + u":" + UTF8to16(std::to_string(videoPort)) +
            u", Audio Binary Transfer IP" + ip + u":" + UTF8to16(std::to_string(audioPort));
  }
  text += u"\"}}";
  channel.Write("Media successfully connected: " + moxcore::utility::UTF16to8(text));
}

bool ZelMediaInfo::CacheXMP(const Kw::BinaryData& packet, int32_t requestID) {
  auto writer = ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(GetProduction());
  // An empty packet or a production without a metadata writer is an ordinary case and returns
  // quietly. A missing locator ID below raises an assertion, because the packet is written under
  // that ID.
  if (packet.IsEmpty() || !writer) return false;
  const ImmutableString locatorID = GetMediaLocatorID();
  if (locatorID.IsEmpty()) {
    MOX_ASSERT(false, "Failed to get media locator ID from asset!",
               "ZelMedia::ZelMediaInfo::CacheXMP");
    return false;
  }
  ImmutableString station;
  GetStationID(station);
  // The metadata handed along is this object's own, and the return value is the writer's answer.
  return XMPUtils::WriteXMPToProduction(station, OwnMetaData(), writer, locatorID, packet,
                                        requestID, true);
}

}  // namespace ZelMedia
