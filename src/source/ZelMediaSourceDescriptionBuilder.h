#pragma once
// Describes what the host holds (a media, a sequence, or a master clip of
// either) as the stream description a media info is made from, and tells the
// host whether what a master clip shows is online.
#include <cstdint>
#include <vector>

#include "Export.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "tn/MediaInfo.h"
#include "tn/Sequence.h"

namespace ZelMedia {

namespace Utils {

// False, with out untouched, for an empty media, a media without a media
// info, or a listed source that cannot be had (reported by assertion). A
// placeholder media gives the empty description.
ZELMEDIA_EXPORT bool CreateZelMediaSourceDescription(const Olm::InterfaceRef<Tn::IMedia>& media,
                                                     ZelMediaSourceDescription& out);
// Always true; an empty sequence raises Olm::NullInterfaceException.
ZELMEDIA_EXPORT bool CreateZelMediaSourceDescription(
    const Olm::InterfaceRef<Tn::ISequence>& sequence, ZelMediaSourceDescription& out);
// The clip's media, else its sequence; false, with out untouched, for a clip
// that holds neither.
ZELMEDIA_EXPORT bool CreateZelMediaSourceDescription(const Olm::InterfaceRef<Tn::IMasterClip>& clip,
                                                     ZelMediaSourceDescription& out);

// Looks through sequences into the master clips of their clips; a clip that
// shows itself through its own sequences is not looked at again.
ZELMEDIA_EXPORT bool IsMasterClipOnline(const Olm::InterfaceRef<Tn::IMasterClip>& clip);

}  // namespace Utils

// The layout a sequence's audio channel code stands for; unknown codes give
// no channels.
std::vector<moxmediatypes::AudioChannelDescription> CreateChannelLayout(int32_t channelCode);

}  // namespace ZelMedia
