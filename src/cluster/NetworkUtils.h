#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "moxcore/utility/Guid.h"

namespace ZelMedia {

using ByteVectorPtr = std::shared_ptr<std::vector<uint8_t>>;

// The bytes of the vector as they stand (no validation).
ZELMEDIA_EXPORT std::string ToUTF8String(const std::shared_ptr<const std::vector<uint8_t>>& bytes);
// The bytes decoded as UTF-8; faults become U+FFFD.
ZELMEDIA_EXPORT std::u16string ToUTF16String(const std::shared_ptr<const std::vector<uint8_t>>& bytes);
ZELMEDIA_EXPORT ByteVectorPtr ToUint8VectorPtr(const std::string& utf8);
ZELMEDIA_EXPORT ByteVectorPtr ToUint8VectorPtr(const std::u16string& utf16);
// The name immediately followed by the Guid's text.
ZELMEDIA_EXPORT std::string MakeGuidSpecificName(const char* name, const moxcore::utility::Guid& id);

}  // namespace ZelMedia
