/*
 * Turns a local file into two GUIDs, both made by HashBytes: one from its canonical path, one from
 * 16 bytes packing size and modification time. The results depend on the exact bytes, their order
 * and the length put into the starting state, so changing any of these changes the identity of
 * known files.
 */
#include "ry/RyFoundation.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "moxcore/utility/UTF.h"
#include "olm/MixHash.h"

namespace Ry {
namespace {

moxcore::utility::Guid HashBytes(const uint8_t* data, size_t size) {
  Olm::HashValue state;
  state.w[3] = static_cast<uint32_t>(size);
  Olm::MixHash::MixInData(state, data, size);
  return Olm::HashValueToGuid(state);
}

}  // namespace

moxcore::utility::Guid RyFoundation::DocumentIDFromCanonicalPath(const std::string& canonical) {
  return HashBytes(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size());
}

moxcore::utility::Guid RyFoundation::ContentStateFromSizeAndTime(uint64_t size, int64_t mtime) {
  uint8_t b[16];
  // Bytes are laid out low first on any processor: size 0x0102 gives b[0] = 0x02 and b[1] = 0x01,
  // and the time fills b[8] to b[15].
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(size >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(mtime) >> (8 * i));
  }
  return HashBytes(b, sizeof b);
}

Olm::Result RyFoundation::GetDocumentIDAndContentStateFromPath(
    const std::u16string& path, bool, moxcore::utility::Guid& documentID,
    moxcore::utility::Guid& contentState) {
  const std::string utf8 = moxcore::utility::UTF16to8(path);
  struct stat st {};
  if (utf8.empty() || ::stat(utf8.c_str(), &st) != 0) return Olm::kResultNotFound;
  std::error_code ec;
  // Resolves links and relative parts, so different spellings of one path share a document ID.
  std::filesystem::path canonical = std::filesystem::canonical(utf8, ec);
  if (ec) return Olm::kResultNotFound;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  documentID = DocumentIDFromCanonicalPath(canonical.string());
  contentState = ContentStateFromSizeAndTime(static_cast<uint64_t>(st.st_size), mtime);
  return Olm::kSuccess;
}

}  // namespace Ry
