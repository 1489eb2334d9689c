// The record readers that take a peer's JSON (RPC results and notification
// arguments) on arbitrary text. Only the documented errors may come out: the
// parse error, the cast error and the contract violation of bad locator data.
#include <boost/any.hpp>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/ZelMediaMetaData.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxcore/debug/Assert.h"

namespace zp = ZelMediaProtocol;

namespace {
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const boost::bad_any_cast&) {
  } catch (const moxcore::debug::ContractViolation&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zp::VariantPtr root;
  try {
    root =
        zp::ParseSerializerWrappedJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const moxcore::serialization::ParseError&) {
    return 0;
  }
  Guarded([&] {
    auto q = zp::GetZelMediaQualityOfServiceInObject(root, "value");
    // What was read writes and reads back to itself.
    if (zp::DeserializeZelMediaQualityOfService(*zp::ToVariant(q)) != q) std::abort();
    std::ostringstream os;
    os << q;
  });
  Guarded([&] { zp::GetZelMediaMetaDataInObject(root, "value"); });
  Guarded([&] {
    auto id = zp::DeserializeRenderableSourceIdentifier(*root);
    static const zp::RenderableSourceIdentifier fixed[] = {
        {}, {"p", "v", "a"}, {"L", Kw::BinaryData(), 1}, {"p", "", "a", "L", Kw::BinaryData(), 0}};
    for (const auto& f : fixed) {
      if ((id < f) && (f < id)) std::abort();
    }
    if (id < id) std::abort();
    id.GetHash();
    id.GetUnversionedHash();
    id.AsString();
    if (zp::DeserializeRenderableSourceIdentifier(*zp::ToVariant(id)) != id) std::abort();
  });
  return 0;
}
