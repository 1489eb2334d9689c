/*
 * Converts between text and byte vectors, builds names from Guids, and wraps stretches of received
 * data as views that share the original buffer.
 */
#include "cluster/NetworkUtils.h"

#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ZelMedia {

std::string ToUTF8String(const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
  // A null pointer gives the same empty text as an empty vector.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

std::u16string ToUTF16String(const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
  if (!bytes) return {};
  return moxcore::utility::UTF8to16(bytes->data(), bytes->size());
}

ByteVectorPtr ToUint8VectorPtr(const std::string& utf8) {
  return std::make_shared<std::vector<uint8_t>>(utf8.begin(), utf8.end());
}

ByteVectorPtr ToUint8VectorPtr(const std::u16string& utf16) {
  // Converted to UTF-8 first, so the vector holds UTF-8 bytes and not UTF-16 code units.
  return ToUint8VectorPtr(moxcore::utility::UTF16to8(utf16));
}

std::string MakeGuidSpecificName(const char* name, const moxcore::utility::Guid& id) {
  // Building a std::string from a null pointer is undefined, so a null name counts as empty and
  // the result is the Guid's text alone.
  std::string result = std::string(name ? name : "") + id.AsUTF8String();
  MOX_TRACE("ZelMedia::NetworkUtils", 6, "MakeGuidSpecificName: " << result);
  return result;
}

}  // namespace ZelMedia

namespace ZelMedia {

moxcore::utility::Guid CreateUniqueGuid(moxcore::utility::Guid& id) {
  id = moxcore::utility::Guid::CreateUnique();
  return id;
}

std::shared_ptr<moxcore::utility::RecycledMemory> WrapReceivedBytes(
    const std::shared_ptr<const std::vector<uint8_t>>& bytes, const uint8_t* data, size_t size) {
  // Compared as addresses and offsets, so a stretch past the end cannot wrap around.
  const uintptr_t begin = bytes ? reinterpret_cast<uintptr_t>(bytes->data()) : 0;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const size_t total = bytes ? bytes->size() : 0;
  // Each test guards the subtraction after it. With 100 bytes in all and a start at offset 40, a
  // size of 60 passes and 61 fails; an empty stretch exactly at the end passes too.
  bool inside = bytes && at >= begin && at - begin <= total && size <= total - (at - begin);
  if (!MOX_ASSERT(inside, "The stretch does not lie inside the received bytes",
                  "ZelMedia::WrapReceivedBytes"))
    return nullptr;
  return moxcore::utility::RecycledMemory::CreateAliasing(bytes, data, size);
}

}  // namespace ZelMedia
