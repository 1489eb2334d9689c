#pragma once
// The two texts a host stores for a clip of a remote asset. The locator form
// {"locatorID": id} names a registered media locator; the described form
// {"source": identifier, "desc": description text} carries the asset itself.
// Both are written bare and read bare or wrapped in "SerializerWrappedObject".
#include <string>

#include "Export.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "moxcore/utility/ImmutableString.h"

namespace ZelMedia {

struct ZELMEDIA_EXPORT DescribedSourceIdentifier {
  ZelMediaProtocol::RenderableSourceIdentifier source;
  moxcore::utility::ImmutableString desc;  // JSON text of the asset's ZelMediaSourceDescription

  // Exactly one identification form and a description.
  bool IsValid() const { return source.IsValid() && !desc.IsEmpty(); }
  friend bool operator==(const DescribedSourceIdentifier& a, const DescribedSourceIdentifier& b) {
    return a.source == b.source && a.desc == b.desc;
  }
  friend bool operator!=(const DescribedSourceIdentifier& a, const DescribedSourceIdentifier& b) {
    return !(a == b);
  }
};

// The readers never raise: a text that does not parse, or holds a member of
// the wrong kind, reads as the empty id or the default record.
ZELMEDIA_EXPORT moxcore::utility::ImmutableString ReadMediaLocatorID(const std::u16string& path);
ZELMEDIA_EXPORT DescribedSourceIdentifier ReadDescribedSourceIdentifier(const std::u16string& path);
ZELMEDIA_EXPORT std::u16string WriteMediaLocatorIDPath(
    const moxcore::utility::ImmutableString& mediaLocatorID);
ZELMEDIA_EXPORT std::u16string WriteDescribedSourceIdentifierPath(
    const DescribedSourceIdentifier& identifier);
// Braces first and last, and a valid record inside.
ZELMEDIA_EXPORT bool IsDescribedSourceIdentifierPath(const std::u16string& path);

}  // namespace ZelMedia
