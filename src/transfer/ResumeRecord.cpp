/*
 * Turns a resume record into small JSON text and back, and keeps it on disk through plain POSIX
 * calls. Writing goes from record to text to a temporary file to its final name; reading goes
 * through a bounded read into a parser that answers none for what it can't accept. The hash
 * travels as Guid text, so HashStateToGuid and GuidToHashState must stay exact inverses. Nothing
 * here locks, and the temporary name depends on the record's path alone, so one record must have
 * one writer at a time.
 */
#include "transfer/ResumeRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "transfer/BinaryFileSink.h"
#include "transfer/FileContentHasher.h"

namespace ZelMedia::internal {

namespace ms = moxcore::serialization;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::Guid;

namespace {

constexpr size_t kMaxRecordBytes = 16 * 1024;

// Used on folders: syncing a folder is what makes a rename or an unlink inside it survive a power
// loss.
bool SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

Dir ResumeRecordFolder(const Dir& uploadBase, const Guid& transfer) {
  return Dir(Dir(uploadBase, u".resume"), transfer.AsString());
}

// Hashing the URI gives a name of fixed form with no slashes from the URI in it, and the same dest
// leads back to the same record.
File ResumeRecordFile(const Dir& uploadBase, const Guid& transfer, const std::string& dest) {
  FileContentHasher hasher;
  hasher.Update(dest.data(), dest.size());
  return File(ResumeRecordFolder(uploadBase, transfer), hasher.GetHash().AsString() + u".json");
}

Guid HashStateToGuid(const Olm::HashValue& state) { return Olm::HashValueToGuid(state); }

Olm::HashValue GuidToHashState(const Guid& guid) {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
  guid.GuidToComponents(d1, d2, d3, d4);
  Olm::HashValue state;
  state.w[0] = d1;
  // The first field is the high half: d2 = 0x1234 and d3 = 0x5678 give 0x12345678. The d4 bytes
  // follow the same order, so 01 02 03 04 become 0x01020304.
  state.w[1] = (uint32_t(d2) << 16) | d3;
  state.w[2] = (uint32_t(d4[0]) << 24) | (uint32_t(d4[1]) << 16) | (uint32_t(d4[2]) << 8) | d4[3];
  state.w[3] = (uint32_t(d4[4]) << 24) | (uint32_t(d4[5]) << 16) | (uint32_t(d4[6]) << 8) | d4[7];
  return state;
}

std::optional<ResumeRecord> ParseResumeRecord(std::string_view bytes) {
  try {
    ms::VariantPtr root = ms::JSONParse(bytes);
    if (!root || !ms::IsObject(*root)) return std::nullopt;
    ms::VariantPtr dest = ms::GetVariantInObject(*root, "dest");
    ms::VariantPtr size = ms::GetVariantInObject(*root, "size");
    ms::VariantPtr hash = ms::GetVariantInObject(*root, "hash");
    if (!dest || !size || !hash) return std::nullopt;
    ResumeRecord r;
    // any_cast throws when the member is not a string; the handler below turns that into none.
    r.dest = boost::any_cast<const std::string&>(*dest);
    r.size = ms::GetUInt64(*size);
    Guid g;
    if (!Guid::TryParse(boost::any_cast<const std::string&>(*hash), g)) return std::nullopt;
    r.hash = GuidToHashState(g);
    if (r.size % FileContentHasher::kBlockSize != 0) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string WriteResumeRecordText(const ResumeRecord& record) {
  ms::VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "dest", ms::MakeValue(record.dest));
  ms::AddToObject(o, "size", ms::MakeValue(record.size));
  ms::AddToObject(o, "hash", ms::MakeValue(HashStateToGuid(record.hash).AsUTF8String()));
  return ms::GetJSONUTF8String(*o);
}

std::optional<ResumeRecord> ReadResumeRecord(const File& file) {
  const std::string path = moxcore::utility::UTF16to8(file.FullPath());
  // O_NOFOLLOW makes the open fail when the record's own name is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was gathered goes to the parser.
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    // Checked after each append, so at most 16384 + 4096 bytes are ever held; a text of exactly
    // 16384 bytes still passes.
    if (text.size() > kMaxRecordBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return ParseResumeRecord(text);
}

bool WriteResumeRecord(const File& file, const ResumeRecord& record) {
  const std::string path = moxcore::utility::UTF16to8(file.FullPath());
  const std::string folder = moxcore::utility::UTF16to8(file.Parent().FullPath());
  try {
    CreateMissingDirectories(file.Parent());
  } catch (const std::exception& e) {
    MOX_TRACE("FileTransferReceiver", 5,
              "Cannot make the resume folder " << folder << ": " << e.what());
    return false;
  }
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // swaps the old record for the new in one step.
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    MOX_TRACE("FileTransferReceiver", 5, "Cannot write the resume record " << temp);
    return false;
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  bool ok = WriteAll(fd, WriteResumeRecordText(record)) && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even when the write failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  ok = ok && SyncPath(folder, O_RDONLY | O_DIRECTORY);
  // If only the folder sync failed, the temporary name is already gone and the new record stays in
  // place, though the result is false.
  if (!ok) {
    ::unlink(temp.c_str());
    MOX_TRACE("FileTransferReceiver", 5, "Cannot write the resume record " << path);
  }
  return ok;
}

bool RemoveResumeRecord(const File& file) {
  const std::string path = moxcore::utility::UTF16to8(file.FullPath());
  // With no name removed there is nothing to make durable, so a missing record returns before the
  // folder sync.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT;
  return SyncPath(moxcore::utility::UTF16to8(file.Parent().FullPath()), O_RDONLY | O_DIRECTORY);
}

}  // namespace ZelMedia::internal
