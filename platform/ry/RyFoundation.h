#pragma once
// The host importer's identity of a local file: a document id that follows the
// file's path and a content state that follows its size and modification
// time. Media-locator ids made from them are stored on the central server, so
// both derivations are fixed.
#include <string>

#include "moxcore/utility/Guid.h"
#include "olm/Result.h"

namespace Ry {

struct RyFoundation {
  // 0xA00F0003 when the path cannot be stat'ed; the outputs are then untouched.
  // The flag is the host's and carries nothing here.
  static Olm::Result GetDocumentIDAndContentStateFromPath(const std::u16string& path, bool flag,
                                                          moxcore::utility::Guid& documentID,
                                                          moxcore::utility::Guid& contentState);

  // The two derivations over their inputs.
  static moxcore::utility::Guid DocumentIDFromCanonicalPath(const std::string& canonicalUTF8);
  static moxcore::utility::Guid ContentStateFromSizeAndTime(uint64_t size, int64_t mtimeNanos);
};

}  // namespace Ry
