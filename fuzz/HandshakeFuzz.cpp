// A received echo: arbitrary bytes, decoded as the session receiver decodes
// them, read as a handshake and compared with what was sent. Only the parse
// error and the cast error may leave the reader.
#include <boost/any.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cluster/BinaryTransferSessionHandshake.h"
#include "cluster/NetworkUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ZelMediaProtocol::ZelMediaBinaryTransferSessionHandshake sent(
      moxcore::utility::Guid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
      moxcore::utility::Guid("11223344-5566-7788-99AA-BBCCDDEEFF00"),
      ZelMediaProtocol::kBinaryTransferSessionType_Video);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  try {
    auto echo = ZelMediaProtocol::ReadSessionHandshakeJSON(ZelMedia::ToUTF16String(bytes));
    volatile bool same = (echo == sent);
    (void)same;
    // What was read writes and reads back to itself.
    auto again = ZelMediaProtocol::ReadSessionHandshakeJSON(
        std::string_view(ZelMediaProtocol::WriteSessionHandshakeJSON(echo)));
    if (!(again == echo)) std::abort();
  } catch (const moxcore::serialization::ParseError&) {
  } catch (const boost::bad_any_cast&) {
  }
  return 0;
}
