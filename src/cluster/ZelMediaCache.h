#pragma once
// The caches of rendered media: one in-memory cache shared by the process and,
// behind it, disk caches for single frames, GOPs and audio under the documents
// folder, and the key scheme of their items.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "Export.h"
#include "cluster/RenderRequests.h"
#include "kw/DataCache.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"

namespace ZelMedia::Cache {

using moxcore::utility::ImmutableString;

// "ZelMS.IsZelMediaCacheEnabled" (default true), read on every call.
ZELMEDIA_EXPORT bool IsCachingEnabled();

// Made on first need and shared; empty when the folder cannot be had.
ZELMEDIA_EXPORT std::shared_ptr<Kw::DataCache> GetVideoFrameCache();
ZELMEDIA_EXPORT std::shared_ptr<Kw::DataCache> GetVideoGOPCache();
ZELMEDIA_EXPORT std::shared_ptr<Kw::DataCache> GetAudioBufferCache();

// The folders of the layout; empty when the documents folder is unknown.
ZELMEDIA_EXPORT std::filesystem::path GetCacheRootFolder();
ZELMEDIA_EXPORT std::filesystem::path GetVersionFolder();
ZELMEDIA_EXPORT std::filesystem::path GetVideoFrameFolder();
ZELMEDIA_EXPORT std::filesystem::path GetVideoGOPFolder();
ZELMEDIA_EXPORT std::filesystem::path GetAudioFolder();

// Item key: the Guid's text. Video sub-key: "<w>x<h>-<render>-<compression>".
ZELMEDIA_EXPORT void CreateVideoCacheItemKey(const moxcore::utility::Guid& id, int32_t render,
                                             int32_t compression, int32_t width, int32_t height,
                                             ImmutableString& itemKey, ImmutableString& subKey);
ZELMEDIA_EXPORT void CreateVideoCacheItemKey(const moxcore::utility::Guid& id,
                                             const ZelMediaProtocol::RenderVideoQuality& quality,
                                             ImmutableString& itemKey, ImmutableString& subKey);
ZELMEDIA_EXPORT void CreateAudioCacheItemKey(const moxcore::utility::Guid& id,
                                             ImmutableString& itemKey, ImmutableString& subKey);
ZELMEDIA_EXPORT void CreatePeakCacheItemKey(const moxcore::utility::Guid& id,
                                            ImmutableString& itemKey, ImmutableString& subKey);
// The inverse of the video sub-key; false (outputs untouched) for another form.
ZELMEDIA_EXPORT bool SubKeyToRenderVideoQuality(const ImmutableString& subKey, int32_t& render,
                                                int32_t& compression, int32_t& width,
                                                int32_t& height);

ZELMEDIA_EXPORT bool SubKeyToRenderVideoQuality(const ImmutableString& subKey,
                                                ZelMediaProtocol::RenderVideoQuality& quality);

}  // namespace ZelMedia::Cache
