/*
 * Turns GOP time spans into a fixed-layout byte stream and back, and into variant objects for
 * JSON. Binary reading threads one cursor and one count of remaining bytes through every reader;
 * the larger readers are built on the integer ones, so the length check in a single template
 * guards each byte access. The writers mirror the readers field by field, so a change of order or
 * width on one side needs the same change on the other.
 */
#include "cluster/VideoGOPInfo.h"

#include <algorithm>
#include <stdexcept>

#include "moxcore/debug/Assert.h"

namespace ZelMediaProtocol {

namespace ms = moxcore::serialization;
using moxcore::utility::Guid;
using moxmediatypes::TickTime;

VideoGOPInfo::VideoGOPInfo() = default;
VideoGOPInfo::VideoGOPInfo(TickTime s, TickTime e, const Guid& id)
    : start(s), end(e), mIdentifier(id) {}
VideoGOPInfo::VideoGOPInfo(const VideoGOPInfo& other) = default;
VideoGOPInfo& VideoGOPInfo::operator=(const VideoGOPInfo& other) = default;
VideoGOPInfo::~VideoGOPInfo() = default;

// The comparison is strict because end is inclusive: {0, 9} sorts before {10, 19}, while {0, 10}
// and {10, 19} share tick 10 and neither is less. Sorting or binary search needs disjoint GOPs
// with start <= end: {0, 5} and {4, 9} are equivalent, as are {4, 9} and {8, 12}, yet {0, 5} is
// less than {8, 12}.
bool VideoGOPInfo::operator<(const VideoGOPInfo& other) const { return end < other.start; }

// Stricter than equivalence under operator<: overlapping GOPs, or equal spans with different
// identifiers, are unequal here.
bool operator==(const VideoGOPInfo& a, const VideoGOPInfo& b) {
  return a.start == b.start && a.end == b.end && a.mIdentifier == b.mIdentifier;
}
bool operator!=(const VideoGOPInfo& a, const VideoGOPInfo& b) { return !(a == b); }

namespace BinaryForm {

namespace {

constexpr const char* kTooShort = "buffer too short";

void Need(size_t remaining, size_t bytes) {
  if (remaining < bytes) throw std::length_error(kTooShort);
}

template <class T>
T ReadLittleEndian(const uint8_t*& cursor, size_t& remaining) {
  // Checked before anything is touched, so a failed read leaves cursor and remaining as they were.
  Need(remaining, sizeof(T));
  uint64_t v = 0;
  // Shifting makes the result independent of host byte order and of the cursor's alignment: bytes
  // 34 12 give 0x34 | 0x12 << 8 = 0x1234. Each byte is widened first because shifts reach 56 bits.
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(cursor[i]) << (8 * i);
  cursor += sizeof(T);
  remaining -= sizeof(T);
  return static_cast<T>(v);
}

template <class T>
void WriteLittleEndian(std::vector<uint8_t>& out, T value) {
  // A negative value converts modulo 2^64, so -1 goes out as eight 0xFF bytes and reads back as
  // -1.
  const uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint8_t ReadUInt8(const uint8_t*& c, size_t& r) { return ReadLittleEndian<uint8_t>(c, r); }
uint16_t ReadUInt16(const uint8_t*& c, size_t& r) { return ReadLittleEndian<uint16_t>(c, r); }
uint32_t ReadUInt32(const uint8_t*& c, size_t& r) { return ReadLittleEndian<uint32_t>(c, r); }
uint64_t ReadUInt64(const uint8_t*& c, size_t& r) { return ReadLittleEndian<uint64_t>(c, r); }
int64_t ReadInt64(const uint8_t*& c, size_t& r) { return ReadLittleEndian<int64_t>(c, r); }

TickTime ReadTickTime(const uint8_t*& c, size_t& r) {
  return TickTime::TicksToTime(ReadInt64(c, r));
}

Guid ReadGuid(const uint8_t*& c, size_t& r) {
  // Separate statements fix the read order; reads placed directly in the constructor call would be
  // evaluated in an unspecified order.
  const uint32_t d1 = ReadUInt32(c, r);
  const uint16_t d2 = ReadUInt16(c, r);
  const uint16_t d3 = ReadUInt16(c, r);
  uint8_t d4[8];
  for (auto& b : d4) b = ReadUInt8(c, r);
  return Guid(d1, d2, d3, d4);
}

std::u16string ReadUTF16String(const uint8_t*& c, size_t& r) {
  // Counts code units, not bytes: with 5 bytes left after it, at most 2 units are accepted. If the
  // check below fails, these 8 bytes are already consumed.
  const uint64_t count = ReadUInt64(c, r);
  // Compared with remaining / 2: count x 2 could wrap.
  if (count > r / 2) throw std::length_error(kTooShort);
  std::u16string s;
  s.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(ReadUInt16(c, r)));
  return s;
}

void WriteUInt8(std::vector<uint8_t>& o, uint8_t v) { WriteLittleEndian(o, v); }
void WriteUInt16(std::vector<uint8_t>& o, uint16_t v) { WriteLittleEndian(o, v); }
void WriteUInt32(std::vector<uint8_t>& o, uint32_t v) { WriteLittleEndian(o, v); }
void WriteUInt64(std::vector<uint8_t>& o, uint64_t v) { WriteLittleEndian(o, v); }
void WriteInt64(std::vector<uint8_t>& o, int64_t v) { WriteLittleEndian(o, v); }
void WriteTickTime(std::vector<uint8_t>& o, TickTime v) { WriteInt64(o, v.GetTicks()); }

void WriteGuid(std::vector<uint8_t>& o, const Guid& v) {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
  v.GuidToComponents(d1, d2, d3, d4);
  WriteUInt32(o, d1);
  WriteUInt16(o, d2);
  WriteUInt16(o, d3);
  for (uint8_t b : d4) WriteUInt8(o, b);
}

void WriteUTF16String(std::vector<uint8_t>& o, const std::u16string& v) {
  WriteUInt64(o, v.size());
  for (char16_t u : v) WriteUInt16(o, static_cast<uint16_t>(u));
}

}  // namespace BinaryForm

namespace {
// Two 8-byte tick values plus a 16-byte Guid (4 + 2 + 2 + 8). It has to follow the fields written
// by ToBinary, since both reservations rely on it.
constexpr size_t kEntryBytes = 32;
}

void ToBinary(const VideoGOPInfoList& list, const std::shared_ptr<std::vector<uint8_t>>& out) {
  if (!MOX_ASSERT(out, "ToBinary: no vector to append the GOP index to",
                  "ZelMediaProtocol::ToBinary"))
    return;
  out->reserve(out->size() + 8 + kEntryBytes * list.size());
  BinaryForm::WriteUInt64(*out, list.size());
  for (const auto& gop : list) {
    BinaryForm::WriteTickTime(*out, gop.start);
    BinaryForm::WriteTickTime(*out, gop.end);
    BinaryForm::WriteGuid(*out, gop.mIdentifier);
  }
}

void FromBinary(const uint8_t* data, size_t size, VideoGOPInfoList& list) {
  const uint8_t* cursor = data;
  // A null pointer counts as zero bytes, so reading the count throws instead of dereferencing it.
  size_t remaining = data ? size : 0;
  const uint64_t count = BinaryForm::ReadUInt64(cursor, remaining);
  // The count is the peer's: reserve no more than the bytes can hold.
  list.reserve(list.size() +
               static_cast<size_t>(std::min<uint64_t>(count, remaining / kEntryBytes)));
  // Runs to the claimed count, not the reserved one: a count of 5 followed by 70 bytes reserves 2
  // entries, appends 2, then throws on the third start with 6 bytes left.
  for (uint64_t i = 0; i < count; ++i) {
    const TickTime start = BinaryForm::ReadTickTime(cursor, remaining);
    const TickTime end = BinaryForm::ReadTickTime(cursor, remaining);
    const Guid id = BinaryForm::ReadGuid(cursor, remaining);
    list.emplace_back(start, end, id);
  }
}

VariantPtr SerializeVideoGOPInfo(const VideoGOPInfo& gop) {
  VariantPtr o = ms::MakeObject();
  AddToObject(o, "id", gop.mIdentifier);
  AddToObject(o, "start", gop.start);
  AddToObject(o, "end", gop.end);
  return o;
}

// The vector traits call SerializeVideoGOPInfo for each element through
// VariantTraits<VideoGOPInfo>; an empty list gives an empty array.
VariantPtr SerializeVideoGOPInfoList(const VideoGOPInfoList& list) { return ToVariant(list); }

}  // namespace ZelMediaProtocol
