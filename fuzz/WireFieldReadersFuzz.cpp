// Records from a peer: every keyed reader over every member of the root (and of
// the unwrapped text-form root) may only raise the documented errors.
#include <cstdint>
#include <map>
#include <string>

#include "cluster/WireEncoding.h"
#include "moxcore/debug/Assert.h"

namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;

// It has no enumerators, but its fixed underlying type makes every int32_t a valid value to read
// into it.
enum class FuzzEnum : int32_t {};

// Each read gets its own guard, so a refusal by one reader does not keep the next from running.
// Any other exception type leaves this function.
template <class F>
static void Guarded(F&& read) {
  try {
    read();
  } catch (const boost::bad_any_cast&) {
  } catch (const moxcore::debug::ContractViolation&) {
  }
}

// A null or non-object root is skipped.
static void ReadAll(const ms::VariantPtr& root) {
  if (!root || !ms::IsObject(*root)) return;
  // These keys are tried even when the root lacks them, so the readers also meet missing members.
  // A root that does have one of them is read twice under that key.
  std::vector<std::string> keys{"k", "ticks", "fourcc", "value"};
  for (const auto& [key, member] : ms::AsObject(*root)) keys.push_back(key);
  for (const std::string& key : keys) {
    Guarded([&] { zp::GetImmutableStringInObject(root, key); });
    Guarded([&] { zp::GetGuidInObject(root, key); });
    Guarded([&] { zp::GetStringInObject(root, key); });
    Guarded([&] { zp::GetUTF16StringInObject(root, key); });
    Guarded([&] { zp::GetBoolInObject(root, key); });
    Guarded([&] { zp::GetEnumInObject(root, key); });
    Guarded([&] {
      FuzzEnum e{};
      zp::GetEnumInObject(root, key, e);
    });
    Guarded([&] { zp::GetUInt16InObject(root, key); });
    Guarded([&] { zp::GetUInt64InObject(root, key); });
    Guarded([&] { zp::GetBinaryDataInObject(root, key); });
    Guarded([&] { zp::GetTickTimeInObject(root, key); });
    Guarded([&] { zp::GetPixelFormatListInObject(root, key); });
    Guarded([&] { zp::GetUTF16StringListInObject(root, key); });
    Guarded([&] { zp::GetFrameHashPairListInObject(root, key); });
    Guarded([&] { zp::GetInObject<moxmediatypes::PixelFormat>(root, key); });
    Guarded([&] { zp::GetInObject<std::map<moxcore::utility::Guid, uint32_t>>(root, key); });
    Guarded([&] { zp::GetInObject<std::vector<std::vector<int32_t>>>(root, key); });
    // Takes the root itself, so the key plays no part in this read.
    Guarded([&] { zp::ReadRPCResult<zp::FrameHashPairList>(root); });
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ms::VariantPtr root = ms::JSONParse(text);
    ReadAll(root);
    // The unwrapping stands inside the same try, so a ParseError raised by it is accepted just
    // like one from the first parse.
    ReadAll(zp::UnwrapText(root));
  } catch (const ms::ParseError&) {
  }
  return 0;
}
