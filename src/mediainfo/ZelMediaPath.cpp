/*
 * Turns the two stored clip texts into records and back. Both readers go through ReadPath, which
 * parses the text and runs a small lambda on its root object; an exception there ends in a trace
 * and a default value, so a caller sees failure only as an empty or invalid result. The writers
 * emit the member names that the readers look up, so a name must change on both sides at once.
 */
#include "mediainfo/ZelMediaPath.h"

#include <exception>

#include "cluster/WireEncoding.h"
#include "moxcore/trace/Trace.h"

namespace ZelMedia {

namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;
using moxcore::utility::ImmutableString;

namespace {

constexpr const char* kTraceCategory = "ZelMediaModule";

// Runs read on the path's unwrapped root; any exception leaves out at its
// default. Paths come from stored projects, so a bad one is traced.
template <class T, class Read>
T ReadPath(const std::u16string& path, const char* reader, Read&& read) {
  try {
    return read(zp::ObjectRef(zp::ParseSerializerWrappedJSON(path)));
  } catch (const std::exception& e) {
    MOX_TRACE(kTraceCategory, 5, reader << ": unreadable media path: " << e.what());
  } catch (...) {
    MOX_TRACE(kTraceCategory, 5, reader << ": unreadable media path");
  }
  return T();
}

}  // namespace

ImmutableString ReadMediaLocatorID(const std::u16string& path) {
  return ReadPath<ImmutableString>(path, "ReadMediaLocatorID", [](zp::ObjectRef o) {
    return zp::GetImmutableStringInObject(o, "locatorID");
  });
}

DescribedSourceIdentifier ReadDescribedSourceIdentifier(const std::u16string& path) {
  return ReadPath<DescribedSourceIdentifier>(
      path, "ReadDescribedSourceIdentifier", [](zp::ObjectRef o) {
        // Filled locally, so a throw on desc also drops the source already read.
        DescribedSourceIdentifier id;
        zp::GetRenderableSourceIdentifierInObject(o, "source", id.source);
        zp::GetOptionalInObject(o, "desc", id.desc);
        return id;
      });
}

std::u16string WriteMediaLocatorIDPath(const ImmutableString& mediaLocatorID) {
  ms::VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "locatorID", mediaLocatorID);
  return zp::ToSerializerWrappedJSONUTF16(o);
}

std::u16string WriteDescribedSourceIdentifierPath(const DescribedSourceIdentifier& identifier) {
  ms::VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "source", identifier.source);
  zp::AddToObject(o, "desc", identifier.desc);
  return zp::ToSerializerWrappedJSONUTF16(o);
}

bool IsDescribedSourceIdentifierPath(const std::u16string& path) {
  // The empty test must come first, since front() and back() need a character. A plain path such
  // as C:\clip.mov fails on its first character and is never parsed, so it leaves no trace
  // message. A locator text passes the braces but has no desc, so IsValid rejects it.
  if (path.empty() || path.front() != u'{' || path.back() != u'}') return false;
  return ReadDescribedSourceIdentifier(path).IsValid();
}

}  // namespace ZelMedia
