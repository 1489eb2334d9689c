// Every file-transfer record's reader on arbitrary text. Only the parse error
// and the cast error may come out, and a record that reads writes and reads
// back to itself.
#include <boost/any.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferProtocol.h"

namespace zp = ZelMediaProtocol;
namespace ft = FileTransferProtocol;

namespace {
template <class T>
void ReadAll(std::string_view text, const zp::VariantPtr& root) {
  try {
    T r;
    zp::FromSerializerWrappedJSON(text, r);
    T again;
    zp::FromSerializerWrappedJSON(zp::ToSerializerWrappedJSON(r), again);
    if (!(again == r)) std::abort();
  } catch (const boost::bad_any_cast&) {
  } catch (const moxcore::serialization::ParseError&) {
  }
  if (!root) return;
  try {
    T r;
    ft::FromVariant(*root, r);
  } catch (const boost::bad_any_cast&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zp::VariantPtr root;
  try {
    root = moxcore::serialization::JSONParse(text);
  } catch (const moxcore::serialization::ParseError&) {
  }
  ReadAll<ft::ZelFileTransferItem>(text, root);
  ReadAll<ft::ZelFileTransferJobRequest>(text, root);
  ReadAll<ft::FileAndOffset>(text, root);
  ReadAll<ft::ZelFileTransferJobResponse>(text, root);
  ReadAll<ft::ZelMediaTransferSingleFile>(text, root);
  ReadAll<ft::ZelMediaTransferSingleFileFinished>(text, root);
  return 0;
}
