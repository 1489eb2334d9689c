#pragma once
// What the host, the sources, the media infos and the frame renderer share
// without holding references to each other. Every call may come from any thread.
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/RenderRequests.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/VideoGOPInfo.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"
#include "pk/pkRenderContext.h"

namespace ZelMedia::Utils {

struct MediaLocatorContext {
  std::u16string mediaHRef;                       // the asset's "zelmedia" URI
  std::u16string filePath;                        // the local file behind the asset
  moxcore::utility::ImmutableString description;  // the source description as JSON text
};

using GOPIndexPtr = std::shared_ptr<const std::vector<ZelMediaProtocol::VideoGOPInfo>>;

// A context is replaced whole; an update changes the href of a registered one only.
ZELMEDIA_EXPORT void RegisterMediaLocatorContext(const moxcore::utility::ImmutableString& id,
                                                 const MediaLocatorContext& context);
ZELMEDIA_EXPORT bool GetRegisteredMediaLocatorContext(const moxcore::utility::ImmutableString& id,
                                                      MediaLocatorContext& out);
ZELMEDIA_EXPORT void UpdateRegisteredMediaLocatorContextByMediaHRef(
    const moxcore::utility::ImmutableString& id, const std::u16string& mediaHRef);

// The first index registered for an asset stays until it is unregistered.
ZELMEDIA_EXPORT void RegisterVideoGOPIndexForAsset(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier, const GOPIndexPtr& index);
ZELMEDIA_EXPORT GOPIndexPtr
GetRegisteredVideoGOPIndexForAsset(const ZelMediaProtocol::RenderableSourceIdentifier& identifier);
ZELMEDIA_EXPORT void UnRegisterVideoGOPIndexForAsset(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier);

// The first identifier registered for a hash stays; an identifier without a
// valid version, or the null hash, is ignored.
ZELMEDIA_EXPORT void RegisterCutlistHashForAsset(
    const ZelMediaProtocol::RenderableSourceIdentifier& identifier,
    const moxcore::utility::Guid& cutlistHash);
// An empty identifier for an unknown hash.
ZELMEDIA_EXPORT ZelMediaProtocol::RenderableSourceIdentifier
GetRenderableSourceIdentifierForRegisteredCutlistHash(const moxcore::utility::Guid& cutlistHash);

ZELMEDIA_EXPORT void SetMostRecentRenderedQuality(pkRenderIntent intent,
                                                  moxmediatypes::RenderQuality quality,
                                                  const ZelMediaProtocol::RenderVideoQuality& q);
ZELMEDIA_EXPORT ZelMediaProtocol::RenderVideoQuality GetMostRecentRenderedQuality(
    pkRenderIntent intent, moxmediatypes::RenderQuality quality);

ZELMEDIA_EXPORT void SetMostRecentLocalRenderContext(const pkRenderContext& context);
ZELMEDIA_EXPORT pkRenderContext GetMostRecentLocalRenderContext();

// The media-locator id of a local file; empty when the file cannot be read.
ZELMEDIA_EXPORT moxcore::utility::ImmutableString GetMediaLocatorIDForFilePath(
    const std::u16string& filePath, moxcore::utility::Guid& documentID,
    moxcore::utility::Guid& contentState);

// Empties every registry and restores the starting qualities and context.
ZELMEDIA_EXPORT void ResetRegistriesForTesting();

}  // namespace ZelMedia::Utils
