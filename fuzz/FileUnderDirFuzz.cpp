// A sender's relative path, as UTF-8 and as UTF-16: any file it gives lies
// lexically, strictly, under the folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferIdentifier.h"

namespace {
void Check(const moxcore::filesupport::Dir& folder,
           const std::optional<moxcore::filesupport::File>& file) {
  if (!file) return;
  // Normalising both paths folds inner ".." parts before the comparison; this is text only, so
  // symbolic links are not followed.
  auto base = folder.NativePath().lexically_normal();
  auto inside = file->NativePath().lexically_normal().lexically_relative(base);
  // Empty means no relative path exists, "." is the folder itself, and a leading ".." is outside:
  // /srv/uploads/x gives "../x". The empty test must precede the dereference.
  if (inside.empty() || inside == "." || *inside.begin() == "..") std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const moxcore::filesupport::Dir folder(u"/srv/uploads/ZelMedia File Transfer");
  std::string utf8(reinterpret_cast<const char*>(data), size);
  Check(folder, ZelMedia::FileUnderDir(folder, utf8));
  // Byte pairs become little-endian units, unpaired surrogates included; 5 bytes give 2 units and
  // the last is dropped.
  std::u16string utf16(size / 2, u'\0');
  for (size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  Check(folder, ZelMedia::FileUnderDir(folder, utf16));
  return 0;
}
