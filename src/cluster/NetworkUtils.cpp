#include "cluster/NetworkUtils.h"

#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"

namespace ZelMedia {

std::string ToUTF8String(const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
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
  return ToUint8VectorPtr(moxcore::utility::UTF16to8(utf16));
}

std::string MakeGuidSpecificName(const char* name, const moxcore::utility::Guid& id) {
  std::string result = std::string(name ? name : "") + id.AsUTF8String();
  MOX_TRACE("ZelMedia::NetworkUtils", 6, "MakeGuidSpecificName: " << result);
  return result;
}

}  // namespace ZelMedia
