/*
 * Builds channel layouts as lists of labels, where the position in the list is the channel's
 * index.
 */
#include "moxmediatypes/ChannelLayouts.h"

namespace moxmediatypes {

AudioChannelLayout CreateMonoChannelLayout() { return {{kChannelLabel_Mono}}; }

AudioChannelLayout CreateStereoChannelLayout() {
  return {{kChannelLabel_Left}, {kChannelLabel_Right}};
}

AudioChannelLayout CreateLegacy51ChannelLayout() {
  return {{kChannelLabel_Left},         {kChannelLabel_Right},
          {kChannelLabel_Center},       {kChannelLabel_LowFrequency},
          {kChannelLabel_LeftSurround}, {kChannelLabel_RightSurround}};
}

AudioChannelLayout CreateMultichannelLayout(uint32_t channels) {
  AudioChannelLayout layout;
  layout.reserve(channels);
  // Three channels get labels 1000, 1001 and 1002; zero channels give an empty layout.
  for (uint32_t n = 0; n < channels; ++n)
    layout.push_back({kChannelLabel_Discrete0 + static_cast<int32_t>(n)});
  return layout;
}

}  // namespace moxmediatypes
