#pragma once
// The media-locator identity of a local file that a media info wraps.
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"

namespace ZelMedia {

struct LocalMediaLocatorContext {
  moxcore::utility::ImmutableString mMediaLocatorID;
  moxcore::utility::Guid mDocumentID;
  moxcore::utility::Guid mContentState;
  moxcore::utility::ImmutableString mZelMediaURI;

  bool IsValid() const {
    return !mMediaLocatorID.IsEmpty() && !mZelMediaURI.IsEmpty() && !mDocumentID.IsNull() &&
           !mContentState.IsNull();
  }
  friend bool operator==(const LocalMediaLocatorContext&,
                         const LocalMediaLocatorContext&) = default;
};

}  // namespace ZelMedia
