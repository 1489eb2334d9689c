// A remote media info made from a stored description text: only result codes
// come out, and nothing past the limits on stream groups is ever made.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cluster/ZelCluster.h"
#include "mediainfo/ZelMediaInfo.h"
#include "moxcore/debug/DebugDatabase.h"
#include "zelcl/ZelCL.h"

namespace {

bool StartClusterOnce() {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelCL::Initialize();
  ZelMedia::InitializeZelCluster({});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = StartClusterOnce();
  (void)started;
  using ZelMedia::ZelMediaInfo;
  const ZelMedia::DescribedSourceIdentifier identifier{
      ZelMediaProtocol::RenderableSourceIdentifier(
          "LOC-FUZZ", Kw::BinaryData(std::vector<uint8_t>{1, 2, 3}), 0),
      moxcore::utility::ImmutableString(std::string(reinterpret_cast<const char*>(data), size))};
  Olm::InterfaceRef<ZelMediaInfo> info;
  Olm::Result result = ZelMediaInfo::CreateFromSourceIdentifier(identifier, info);
  if (result != Olm::kSuccess) {
    if (result >= 0 || info) std::abort();
    return 0;
  }
  if (!info || info->GetStreamGroupCount() > ZelMediaInfo::kMaxStreamGroups) std::abort();
  if (info->GetSourceForStreamGroup(ZelMediaInfo::kMaxStreamGroups)) std::abort();
  return 0;
}
