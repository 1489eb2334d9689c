// A sender's relative path and a dest URI, both arbitrary: every destination
// that is made, and every dest that maps, lies inside the transfer's folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferReceiverManager.h"
#include "transfer/TransferFolder.h"

namespace {
namespace fs = std::filesystem;
const char* const kMount = "/zelfuzz-mount";

// Compares the path texts only, so neither path has to exist. With folder /m/T, /m/T/a/../b
// normalizes to the relative path b and passes, while /m/T/../x gives ../x and fails. The folder
// itself (".") fails too, as does an empty result, which means no relative path could be formed.
bool Inside(const fs::path& folder, const fs::path& p) {
  auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using moxcore::utility::Guid;
  static const Guid transfer("11223344-5566-7788-99AA-BBCCDDEEFF00");
  static const auto configuration = [] {
    ZelCluster::ZelRenderNodeConfiguration::Data d;
    d.mountPoints[u"store"] = moxcore::utility::UTF8to16(kMount);
    d.mountPoints[u"other"] = u"/elsewhere";
    return Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>(
        ZelCluster::ZelRenderNodeConfiguration::CreateInstance(d));
  }();
  static const moxcore::filesupport::Dir base(u"/zelfuzz-mount/ZelMedia File Transfer");
  // Must spell the same place as base plus the transfer's Guid text; if the two drift apart, good
  // destinations abort.
  const fs::path folder = fs::path(kMount) / "ZelMedia File Transfer" / transfer.AsUTF8String();
  const std::string text(reinterpret_cast<const char*>(data), size);

  moxcore::utility::ImmutableString dest;
  // A refused relative path is fine, but a destination that was made has to map back, so a null
  // file aborts here.
  if (ZelMedia::GetDefaultLocation(moxcore::utility::UTF8to16(text), base, transfer, u"store",
                                   kMount, dest)) {
    auto file =
        ZelMedia::internal::MapDestInsideTransferFolder(configuration, base, transfer, dest.UTF8());
    if (!file || !Inside(folder, file->NativePath())) std::abort();
  }
  // The same bytes now serve directly as the dest. Here null is an accepted refusal, and only a
  // dest that maps is checked.
  if (auto file =
          ZelMedia::internal::MapDestInsideTransferFolder(configuration, base, transfer, text))
    if (!Inside(folder, file->NativePath())) std::abort();
  return 0;
}
