// An RPC result as a render node may send it, through the source's
// quality-of-service trampoline: text that parses reaches the posted task,
// which reads "value" or drops the result. The source stays usable and keeps
// only the statuses it stores.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cluster/ZelCluster.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/threads/Executor.h"
#include "moxcore/trace/Trace.h"
#include "source/ZelMediaSource.h"

namespace {

ZelMedia::ZelMediaSource& TheSource() {
  static ZelMedia::ZelMediaSource* source = [] {
    moxcore::trace::Configure("");
    ZelMedia::InitializeZelCluster({});
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> made;
    ZelMedia::ZelMediaSource::Create(
        made, ZelMediaProtocol::RenderableSourceIdentifier("prod", "v1", "asset", 0), {}, {},
        moxmediatypes::kTime_Invalid, moxcore::utility::ImmutableString("station"), 0,
        moxcore::utility::Guid::CreateUnique());
    if (!made) std::abort();
    return made.Detach();  // lives for the whole run
  }();
  return *source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZelMedia::ZelMediaSource& source = TheSource();
  moxcore::serialization::VariantPtr result;
  try {
    result = moxcore::serialization::JSONParse(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const moxcore::serialization::ParseError&) {
    return 0;
  }
  ZelMediaProtocol::ZelMediaQualityOfService report;
  const bool readable = ZelMedia::ZelMediaSource::ReadQualityOfServiceResult(result, report);
  const bool wasReady = source.IsSourceReady();
  ZelMedia::ZelMediaSource::WeakRefToStrongRefCall_QualityOfService(source.GetWeakReference(),
                                                                    result, 1);
  // The trampoline's work runs on the IO pool; the input is done once it has.
  if (!moxcore::threads::GetIOBoundExecutor()->WaitForIdle(10000)) std::abort();
  if (!readable && source.IsSourceReady() != wasReady) std::abort();
  if (readable && (report.status == 320 || report.status == 100) &&
      source.IsSourceReady() != (report.status == 320))
    std::abort();
  return 0;
}
