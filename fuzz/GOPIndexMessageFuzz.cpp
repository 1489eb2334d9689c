// GOP indexes are a render node's bytes: an index is registered only when the
// request road can search it, and an index message that names a render ends
// that render and registers nothing.
#include <cstdint>
#include <cstdlib>

#include "cluster/ZelCluster.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaSource.h"
#include "source/ZelMediaUtils.h"

namespace {

using moxcore::utility::Guid;
namespace P = ZelMediaProtocol;

bool Configure() {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelMedia::InitializeZelCluster({});
  return true;
}

bool Searchable(const P::VideoGOPInfoList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].start.GetTicks() > list[i].end.GetTicks()) return false;
    if (i + 1 < list.size() && list[i].end.GetTicks() >= list[i + 1].start.GetTicks()) return false;
  }
  return true;
}

}  // namespace

// Layout: one selector byte (bit 0: the message names a pending render), then
// the binary index.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = Configure();
  (void)configured;
  if (size < 1) return 0;
  const P::RenderableSourceIdentifier asset("p", "v", "a", 0);
  ZelMedia::Utils::ResetRegistriesForTesting();
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> source;
  ZelMedia::ZelMediaSource::Create(source, asset, {}, {}, moxmediatypes::kTime_Invalid, {}, 0,
                                   Guid());
  if (!source) std::abort();
  ZelMedia::PendingRenderPtr render;
  Guid request = Guid::CreateUnique();
  if (data[0] & 1) {
    render = std::make_shared<ZelMedia::PendingRender>(
        ZelMedia::Synchronous, Guid::CreateUnique(), moxmediatypes::TickTime(), Tn::FrameFormat{},
        Kw::BinaryData(), pkRenderContext{}, 0, asset);
    source->InsertPendingRenderForTesting(render);
    request = render->mRequestID;
  }
  auto payload = moxcore::utility::RecycledMemory::CreateCopy(data + 1, size - 1);
  source->OnReceiveGOPIndexMessageBuffer(request, payload, {});

  auto registered = ZelMedia::Utils::GetRegisteredVideoGOPIndexForAsset(asset);
  if (render) {
    if (registered || !render->mEnded || !render->mGate.IsOpen()) std::abort();
  } else if (registered) {
    P::VideoGOPInfoList expected;
    P::FromBinary(data + 1, size - 1, expected);
    if (!Searchable(*registered) || *registered != expected) std::abort();
  }
  source.Reset();
  ZelMedia::Utils::ResetRegistriesForTesting();
  return 0;
}
