// The self test's reply handlers fed arbitrary JSON as a reply's "value" and
// as the whole reply: they count exactly one reply, never throw, and a reply
// they cannot read is noted for the waiting check, with no hash taken from it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/selftest/TestFileTransferProbe.h"
#include "moxcore/trace/Trace.h"

namespace {

namespace ms = moxcore::serialization;
using Probe = ZelMedia::Test::TestFileTransferProbe;

void Feed(const ms::VariantPtr& result) {
  moxcore::utility::Guid hash;
  const auto hashed = Probe::FeedFileHash(result, &hash);
  if (hashed.replies != 1 || (!hashed.badReply.empty() && !hash.IsNull())) std::abort();
  const auto receivers = Probe::FeedActiveReceivers(result);
  if (receivers.replies != 1) std::abort();
  if (!receivers.badReply.empty() && !Probe::ActiveReceiversOf(result).empty()) std::abort();
  if (Probe::FeedTransferDestroyed(result).replies != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (moxcore::trace::Configure(""), true);
  (void)quiet;
  ms::VariantPtr value;
  try {
    value = ms::JSONParse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ms::ParseError&) {
    return 0;
  }
  auto wrapped = ms::MakeObject();
  ms::AddToObject(wrapped, "value", value);
  Feed(wrapped);
  Feed(value);
  return 0;
}
