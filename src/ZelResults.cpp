/*
 * Turns a result code into a name or a short text by asking each facility's table in order; the
 * first table that knows the code wins.
 */
#include "ZelResults.h"

#include <array>

#include "cluster/ClusterResults.h"
#include "codec/ZelCodecResults.h"
#include "kw/DataCacheResults.h"

namespace ZelMedia {

namespace {

const Olm::ResultInfo* Find(Olm::Result code) {
  for (const Olm::ResultTable& table : ResultTables())
    if (const Olm::ResultInfo* row = Olm::FindResult(code, table)) return row;
  return nullptr;
}

}  // namespace

std::span<const Olm::ResultTable> ResultTables() {
  // Built on the first call and kept, so the returned span stays valid afterwards. A table added
  // here needs the count raised too, or the array no longer compiles.
  static const std::array<Olm::ResultTable, 11> kTables = {
      Olm::GenericResults(),    Kw::DataCacheResults(),     ZelCodec::DCTResults(),
      ZelCodec::JXRResults(),   ZelCodec::WrapperResults(), ZelCodec::PCMResults(),
      ZelCodec::H264Results(),  ZelCodec::MP3Results(),     ZelCodec::JPEGResults(),
      ZelCodec::NVENCResults(), ClusterResults(),
  };
  return kTables;
}

std::string ResultName(Olm::Result code) {
  const Olm::ResultInfo* row = Find(code);
  return row ? row->name : Olm::ResultHex(code);
}

std::string ResultText(Olm::Result code) {
  const Olm::ResultInfo* row = Find(code);
  return row ? row->text : "unknown result " + Olm::ResultHex(code);
}

}  // namespace ZelMedia
