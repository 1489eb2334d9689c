/*
 * Builds shared immutable byte blobs and turns them into base64 text and back. The constructor
 * puts non-empty bytes in a block with a fresh serial, and the identity is derived from that
 * serial while ordering looks at contents. Decoding ends in the same constructor, so decoded text
 * yields a blob with a serial of its own.
 */
#include "kw/BinaryData.h"

#include <algorithm>
#include <atomic>

#include "moxcore/debug/Assert.h"

namespace Kw {

BinaryData::BinaryData(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  // Starts at 1 because serial 0 stands for empty. Relaxed order is enough: the serials need to
  // differ, not to order other memory.
  static std::atomic<uint64_t> sNextSerial{1};
  mBlock = std::make_shared<const Block>(
      Block{std::move(bytes), sNextSerial.fetch_add(1, std::memory_order_relaxed)});
}

BinaryData::Identity BinaryData::GetIdentity() const {
  Identity id{};
  uint64_t serial = GetSerial();
  // Serial 0x0102 gives bytes 02 01 00 and so on; the upper eight keep their zeros.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(serial >> (8 * i));
  return id;
}

bool operator<(const BinaryData& a, const BinaryData& b) {
  return std::lexicographical_compare(a.GetData(), a.GetData() + a.GetSize(), b.GetData(),
                                      b.GetData() + b.GetSize());
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBinaryDataToUTF8String(const BinaryData& data) {
  const uint8_t* p = data.GetData();
  size_t n = data.GetSize();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    // No mask here: v has at most 24 bits, so this index stays below 64.
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

BinaryData DecodeBinaryDataFromUTF8String(std::string_view t) {
  if (t.size() % 4 != 0) throw moxcore::debug::ContractViolation();
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != t.size() || k < 2) throw moxcore::debug::ContractViolation();
        v[k] = 0;
        ++pad;
      } else {
        if (pad) throw moxcore::debug::ContractViolation();
        v[k] = Value(c);
        if (v[k] < 0) throw moxcore::debug::ContractViolation();
      }
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Each '=' stands for one byte less: "TQ==" has pad 2 and yields just 0x4D.
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return BinaryData(std::move(out));
}

}  // namespace Kw
