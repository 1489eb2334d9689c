#pragma once
// One group of pictures of a source, and the GOP index (the list of an
// asset's GOPs in ascending time) in its JSON and binary forms.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/WireEncoding.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"

namespace ZelMediaProtocol {

class ZELMEDIA_EXPORT VideoGOPInfo {
 public:
  VideoGOPInfo();
  VideoGOPInfo(moxmediatypes::TickTime start, moxmediatypes::TickTime end,
               const moxcore::utility::Guid& identifier);
  VideoGOPInfo(const VideoGOPInfo& other);
  VideoGOPInfo& operator=(const VideoGOPInfo& other);
  ~VideoGOPInfo();

  // This GOP ends before the other starts. Overlapping GOPs are equivalent, so
  // the time t as the GOP {t, t} is equivalent to exactly the GOP that holds it.
  bool operator<(const VideoGOPInfo& other) const;

  moxmediatypes::TickTime start;
  moxmediatypes::TickTime end;  // inclusive
  moxcore::utility::Guid mIdentifier;
};

ZELMEDIA_EXPORT bool operator==(const VideoGOPInfo& a, const VideoGOPInfo& b);
ZELMEDIA_EXPORT bool operator!=(const VideoGOPInfo& a, const VideoGOPInfo& b);

using VideoGOPInfoList = std::vector<VideoGOPInfo>;

// Binary form, little-endian: u64 count, then per GOP start ticks (i64), end
// ticks (i64) and the Guid (u32, u16, u16, 8 bytes): 8 + 32 x count bytes.
// Appends to the vector; a null vector is refused with an assertion.
ZELMEDIA_EXPORT void ToBinary(const VideoGOPInfoList& list,
                              const std::shared_ptr<std::vector<uint8_t>>& out);
// Reads one binary form from the start of the bytes and appends its entries;
// bytes after the last entry are ignored. Raises std::length_error "buffer too
// short" at the first read that lacks bytes; the entries read before it stay.
ZELMEDIA_EXPORT void FromBinary(const uint8_t* data, size_t size, VideoGOPInfoList& list);

// {"id", "start", "end"}; a list is an array, and its text form wraps it as
// {"SerializerWrappedObject": [...]}. The library reads GOP indexes only in the binary form.
VariantPtr SerializeVideoGOPInfo(const VideoGOPInfo& gop);
VariantPtr SerializeVideoGOPInfoList(const VideoGOPInfoList& list);

template <>
struct VariantTraits<VideoGOPInfo> {
  static VariantPtr ToVariant(const VideoGOPInfo& v) { return SerializeVideoGOPInfo(v); }
};

// The primitive little-endian readers and writers the binary form is built
// from. A reader takes the cursor and the count of bytes left, raises
// std::length_error "buffer too short" when too few are left, and otherwise
// copies the value and advances both; a writer appends to the vector.
namespace BinaryForm {

ZELMEDIA_EXPORT uint8_t ReadUInt8(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT uint16_t ReadUInt16(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT uint32_t ReadUInt32(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT uint64_t ReadUInt64(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT int64_t ReadInt64(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT moxmediatypes::TickTime ReadTickTime(const uint8_t*& cursor, size_t& remaining);
ZELMEDIA_EXPORT moxcore::utility::Guid ReadGuid(const uint8_t*& cursor, size_t& remaining);
// A u64 count of UTF-16 code units, then the units.
ZELMEDIA_EXPORT std::u16string ReadUTF16String(const uint8_t*& cursor, size_t& remaining);

ZELMEDIA_EXPORT void WriteUInt8(std::vector<uint8_t>& out, uint8_t v);
ZELMEDIA_EXPORT void WriteUInt16(std::vector<uint8_t>& out, uint16_t v);
ZELMEDIA_EXPORT void WriteUInt32(std::vector<uint8_t>& out, uint32_t v);
ZELMEDIA_EXPORT void WriteUInt64(std::vector<uint8_t>& out, uint64_t v);
ZELMEDIA_EXPORT void WriteInt64(std::vector<uint8_t>& out, int64_t v);
ZELMEDIA_EXPORT void WriteTickTime(std::vector<uint8_t>& out, moxmediatypes::TickTime v);
ZELMEDIA_EXPORT void WriteGuid(std::vector<uint8_t>& out, const moxcore::utility::Guid& v);
ZELMEDIA_EXPORT void WriteUTF16String(std::vector<uint8_t>& out, const std::u16string& v);

}  // namespace BinaryForm

}  // namespace ZelMediaProtocol
