#pragma once
// The host's audio channel layouts. The labels are fixed here once: stored
// descriptions and a render node's layouts carry them.
#include <cstdint>
#include <vector>

#include "moxmediatypes/MediaTypes.h"

namespace moxmediatypes {

enum ChannelLabel : int32_t {
  kChannelLabel_Mono = 0,
  kChannelLabel_Left = 100,
  kChannelLabel_Right = 101,
  kChannelLabel_Center = 102,
  kChannelLabel_LowFrequency = 103,
  kChannelLabel_LeftSurround = 104,
  kChannelLabel_RightSurround = 105,
  // Channel n of a multichannel layout is labelled kChannelLabel_Discrete0 + n.
  kChannelLabel_Discrete0 = 1000,
};

using AudioChannelLayout = std::vector<AudioChannelDescription>;

AudioChannelLayout CreateMonoChannelLayout();
// Left, then right.
AudioChannelLayout CreateStereoChannelLayout();
// Left, right, center, low frequency, left surround, right surround.
AudioChannelLayout CreateLegacy51ChannelLayout();
// n discrete channels.
AudioChannelLayout CreateMultichannelLayout(uint32_t channels);

}  // namespace moxmediatypes
