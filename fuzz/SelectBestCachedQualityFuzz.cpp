// Cached sizes are read back as sub-key texts from file names on disk, where
// anything may stand; the choice must be one of them or nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kw/DataCache.h"
#include "source/ZelMediaSource.h"

namespace {

int32_t TakeI32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= uint32_t(n ? *p : 0) << (8 * i);
    if (n) ++p, --n;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

// Layout: render, compression, w, h, intent (i32 little-endian each), one
// byte choosing the ratio, then sub-key texts separated by newlines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using moxcore::utility::ImmutableString;
  const uint8_t* p = data;
  size_t n = size;
  ZelMediaProtocol::RenderVideoQuality target;
  target.render = TakeI32(p, n);
  target.compression = TakeI32(p, n);
  target.w = TakeI32(p, n);
  target.h = TakeI32(p, n);
  pkRenderContext context;
  context.intent = TakeI32(p, n);
  const uint8_t ratioByte = n ? (--n, *p++) : 0;
  context.ratio = ratioByte / 128.0;

  static auto cache = Kw::CreateDataCacheInMemory(1 << 20);
  const moxcore::utility::Guid item = moxcore::utility::Guid::CreateUnique();
  const ImmutableString key(item.AsUTF8String());
  std::set<std::string> listed;
  std::string text(reinterpret_cast<const char*>(p), n);
  size_t start = 0;
  while (start <= text.size() && listed.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string sub = text.substr(start, end - start);
    cache->Store(key, ImmutableString(sub), moxcore::utility::RecycledMemory::CreateCopy("x", 1));
    listed.insert(sub);
    start = end + 1;
  }
  ImmutableString chosenKey, chosenSub;
  if (ZelMedia::ZelMediaSource::SelectBestCachedQuality(cache, item, context, target, chosenKey,
                                                        chosenSub)) {
    if (chosenKey != key || !listed.count(chosenSub.UTF8())) std::abort();
  }
  for (const auto& sub : listed) cache->Remove(key, ImmutableString(sub));
  return 0;
}
