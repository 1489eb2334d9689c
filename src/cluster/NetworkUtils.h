#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/RecycledMemory.h"

namespace ZelMedia {

using ByteVectorPtr = std::shared_ptr<std::vector<uint8_t>>;

// The bytes of the vector as they stand (no validation).
ZELMEDIA_EXPORT std::string ToUTF8String(const std::shared_ptr<const std::vector<uint8_t>>& bytes);
// The bytes decoded as UTF-8; faults become U+FFFD.
ZELMEDIA_EXPORT std::u16string ToUTF16String(
    const std::shared_ptr<const std::vector<uint8_t>>& bytes);
ZELMEDIA_EXPORT ByteVectorPtr ToUint8VectorPtr(const std::string& utf8);
ZELMEDIA_EXPORT ByteVectorPtr ToUint8VectorPtr(const std::u16string& utf16);
// The name immediately followed by the Guid's text.
ZELMEDIA_EXPORT std::string MakeGuidSpecificName(const char* name,
                                                 const moxcore::utility::Guid& id);

}  // namespace ZelMedia

namespace ZelMedia {

// Fills id with a new unique Guid and returns it.
ZELMEDIA_EXPORT moxcore::utility::Guid CreateUniqueGuid(moxcore::utility::Guid& id);
// A view of [data, data + size) inside bytes, sharing (not copying) them; empty,
// with an assertion, when the stretch does not lie inside the vector.
ZELMEDIA_EXPORT std::shared_ptr<moxcore::utility::RecycledMemory> WrapReceivedBytes(
    const std::shared_ptr<const std::vector<uint8_t>>& bytes, const uint8_t* data, size_t size);

}  // namespace ZelMedia
