/*
 * Builds Guids from components, text or random bytes and turns them back, with the sixteen bytes
 * in mBytes as the only state. The component constructor fixes the layout with shifts, low byte
 * first, and the Data accessors undo it, so these hold on a host of either byte order. TryParse
 * collects the text's bytes in reading order and passes them to that constructor, and the text
 * constructors rest on TryParse.
 */
#include "moxcore/utility/Guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "moxcore/utility/UTF.h"

namespace moxcore::utility {

const Guid kNullGuid;

Guid::Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
           uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  const uint8_t d4[8] = {b0, b1, b2, b3, b4, b5, b6, b7};
  *this = Guid(d1, d2, d3, d4);
}

Guid::Guid(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t d4[8]) {
  // Low byte first: a d1 of 0x00112233 is stored as 33 22 11 00.
  for (int i = 0; i < 4; ++i) mBytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  mBytes[4] = static_cast<uint8_t>(d2);
  mBytes[5] = static_cast<uint8_t>(d2 >> 8);
  mBytes[6] = static_cast<uint8_t>(d3);
  mBytes[7] = static_cast<uint8_t>(d3 >> 8);
  std::memcpy(mBytes.data() + 8, d4, 8);
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Guid::TryParse(std::string_view t, Guid& out) {
  // With only one of the two braces the text stays 37 long and fails the next check.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  uint8_t raw[16];  // in text order
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    // Between the hyphens each group has an even number of digits, so reading pairs keeps i + 1
    // within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(t[i]), lo = HexValue(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Text has the high digits first while mBytes has the low byte first, so the numbers are rebuilt
  // here; copying raw straight over would reverse the first three groups.
  uint32_t d1 = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
  uint16_t d2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
  uint16_t d3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
  // Written only on success, so a failed parse leaves the caller's value as it was.
  out = Guid(d1, d2, d3, raw + 8);
  return true;
}

Guid::Guid(std::string_view text) : mBytes{} {
  Guid g;
  if (TryParse(text, g)) *this = g;
}

Guid::Guid(const std::u16string& text) : Guid(std::string_view(UTF16to8(text))) {}

Guid Guid::CreateUnique() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked for, hence the loop.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) throw std::runtime_error("Guid::CreateUnique: no kernel random source");
    got += static_cast<size_t>(n);
  }
  // Data3 is stored low byte first, so its high nibble sits in byte 7, not in byte 6.
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (Data3 high nibble)
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return FromBytes(b);
}

uint32_t Guid::Data1() const {
  return uint32_t(mBytes[0]) | (uint32_t(mBytes[1]) << 8) | (uint32_t(mBytes[2]) << 16) |
         (uint32_t(mBytes[3]) << 24);
}
uint16_t Guid::Data2() const { return static_cast<uint16_t>(mBytes[4] | (mBytes[5] << 8)); }
uint16_t Guid::Data3() const { return static_cast<uint16_t>(mBytes[6] | (mBytes[7] << 8)); }
std::array<uint8_t, 8> Guid::Data4() const {
  std::array<uint8_t, 8> d;
  std::memcpy(d.data(), mBytes.data() + 8, 8);
  return d;
}
void Guid::GuidToComponents(uint32_t& d1, uint16_t& d2, uint16_t& d3, uint8_t d4[8]) const {
  d1 = Data1();
  d2 = Data2();
  d3 = Data3();
  std::memcpy(d4, mBytes.data() + 8, 8);
}

bool Guid::IsNull() const {
  for (auto b : mBytes)
    if (b) return false;
  return true;
}

std::string Guid::AsUTF8String() const {
  static const char* hex = "0123456789ABCDEF";
  char buf[37];
  auto put = [&](int& pos, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) buf[pos++] = hex[(v >> (4 * i)) & 0xF];
  };
  int p = 0;
  put(p, Data1(), 8);
  buf[p++] = '-';
  put(p, Data2(), 4);
  buf[p++] = '-';
  put(p, Data3(), 4);
  buf[p++] = '-';
  put(p, mBytes[8], 2);
  put(p, mBytes[9], 2);
  buf[p++] = '-';
  for (int i = 10; i < 16; ++i) put(p, mBytes[i], 2);
  // The length is given because buf has no terminator.
  return std::string(buf, 36);
}

std::u16string Guid::AsString() const { return UTF8to16(AsUTF8String()); }

bool operator<(const Guid& a, const Guid& b) {
  int64_t a0, b0, a1, b1;
  std::memcpy(&a0, a.mBytes.data(), 8);
  std::memcpy(&b0, b.mBytes.data(), 8);
  // The comparison is signed: on a little-endian host a Guid whose byte 7 is 0x80 or more sorts
  // before one whose byte 7 is smaller.
  if (a0 != b0) return a0 < b0;
  std::memcpy(&a1, a.mBytes.data() + 8, 8);
  std::memcpy(&b1, b.mBytes.data() + 8, 8);
  return a1 < b1;
}

}  // namespace moxcore::utility
