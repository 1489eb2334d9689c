// Cache files are read back from disk, where anything may have happened to them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kw/DataCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0, payload = 0;
  if (Kw::DecodeDataCacheItem(data, size, offset, payload) && offset + payload != size)
    std::abort();
  std::string name(reinterpret_cast<const char*>(data), size), key;
  if (Kw::DecodeDataCacheFileName(name, key) && Kw::EncodeDataCacheFileName(key) != name)
    std::abort();
  std::string encoded = Kw::EncodeDataCacheFileName(name);
  if (encoded == "." || encoded == ".." || encoded.find('/') != std::string::npos) std::abort();
  return 0;
}
