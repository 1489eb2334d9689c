#pragma once
// What the media server keeps about a partial upload so that a resume can be
// trusted by content, not by file size: the first "size" bytes of the
// destination hash to "hash". A record exists exactly while a file is partial.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Export.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/utility/Guid.h"
#include "olm/MixHash.h"

namespace ZelMedia::internal {

struct ZELMEDIA_EXPORT ResumeRecord {
  std::string dest;   // the destination's zelmedia URI
  uint64_t size = 0;  // a multiple of the hash's block size
  Olm::HashValue hash;
};

// <upload base>/.resume/<Guid text>/; a sender's relative paths always land
// below <upload base>/<Guid text>/, so no peer can name this folder.
ZELMEDIA_EXPORT moxcore::filesupport::Dir ResumeRecordFolder(
    const moxcore::filesupport::Dir& uploadBase, const moxcore::utility::Guid& transfer);
// The record of one destination, named by the content hash of its URI text.
ZELMEDIA_EXPORT moxcore::filesupport::File ResumeRecordFile(
    const moxcore::filesupport::Dir& uploadBase, const moxcore::utility::Guid& transfer,
    const std::string& dest);

// The hash state travels as the Guid the state gives, read back word for word.
ZELMEDIA_EXPORT moxcore::utility::Guid HashStateToGuid(const Olm::HashValue& state);
ZELMEDIA_EXPORT Olm::HashValue GuidToHashState(const moxcore::utility::Guid& guid);

// {"dest", "size", "hash"}; none for text that is not such a record, or whose
// size is not a multiple of the block size. Never throws.
ZELMEDIA_EXPORT std::optional<ResumeRecord> ParseResumeRecord(std::string_view bytes);
ZELMEDIA_EXPORT std::string WriteResumeRecordText(const ResumeRecord& record);

// At most a few KiB are read; a longer, missing or unreadable file gives none.
ZELMEDIA_EXPORT std::optional<ResumeRecord> ReadResumeRecord(
    const moxcore::filesupport::File& file);
// Durable before it returns true: written under a temporary name, synced,
// renamed into place and the folder synced. The folder is made when missing.
ZELMEDIA_EXPORT bool WriteResumeRecord(const moxcore::filesupport::File& file,
                                       const ResumeRecord& record);
// Removes the record and syncs its folder; a missing record is no failure.
ZELMEDIA_EXPORT bool RemoveResumeRecord(const moxcore::filesupport::File& file);

}  // namespace ZelMedia::internal
