/*
 * Checks the media type helpers against fixed answers: the labels each channel layout carries, the
 * family a pixel format belongs to, and the format chosen when the preferred one may not be on
 * offer. The expected labels are written as plain numbers, so a renumbering in the library fails
 * here. The two pixel format tests walk tables of cases, and a failure prints the format's number
 * or the case's name.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kw/VideoFrame.h"
#include "moxmediatypes/ChannelLayouts.h"
#include "moxmediatypes/PixelFormatSelection.h"
#include "moxmediatypes/PixelFormats.h"

namespace {

namespace mt = moxmediatypes;

std::vector<int32_t> Labels(const mt::AudioChannelLayout& layout) {
  std::vector<int32_t> out;
  // Keeps the layout's own order, so the comparisons below check the position of each label as
  // well as its value.
  for (const auto& d : layout) out.push_back(d.channelLabel);
  return out;
}

// Stored descriptions and the render node depend on these values.
TEST(ChannelLayouts, LabelsAreFixed) {
  EXPECT_EQ(Labels(mt::CreateMonoChannelLayout()), (std::vector<int32_t>{0}));
  EXPECT_EQ(Labels(mt::CreateStereoChannelLayout()), (std::vector<int32_t>{100, 101}));
  EXPECT_EQ(Labels(mt::CreateLegacy51ChannelLayout()),
            (std::vector<int32_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(Labels(mt::CreateMultichannelLayout(3)), (std::vector<int32_t>{1000, 1001, 1002}));
  // For the wide layout only uniqueness is checked: a repeated label would collapse in the set and
  // leave fewer than 32.
  const auto wide = Labels(mt::CreateMultichannelLayout(32));
  EXPECT_EQ(std::set<int32_t>(wide.begin(), wide.end()).size(), 32u);
  EXPECT_TRUE(mt::CreateMultichannelLayout(0).empty());
}

TEST(PixelFormatSelection, FamiliesOfTheKnownFormats) {
  struct Case {
    mt::PixelFormat format;
    mt::PixelFormatFamily family;
  };
  const Case cases[] = {
      {Kw::kPixelFormat_BGRA_4444_8u, mt::PixelFormatFamily::Alpha},
      {mt::kPixelFormat_VUYA_4444_8u_709, mt::PixelFormatFamily::Alpha},
      {mt::kPixelFormat_BGRX_4444_8u, mt::PixelFormatFamily::Packed},
      {mt::kPixelFormat_UYVY_422_8u, mt::PixelFormatFamily::Packed},
      {mt::kPixelFormat_YUYV_422_8u_709, mt::PixelFormatFamily::Matrix},
      {mt::kPixelFormat_VUYX_4444_8u_709, mt::PixelFormatFamily::Matrix},
      {mt::kPixelFormat_YUV420P_V9_8u, mt::PixelFormatFamily::Planar},
      {mt::kPixelFormat_YUV420P_V12_8u_F709, mt::PixelFormatFamily::Planar},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mt::GetPixelFormatFamily(c.format), c.family) << c.format.AsUInt64();
}

TEST(PixelFormatSelection, PreferredThenFamilyThenFirstAvailable) {
  const mt::PixelFormat bgra = Kw::kPixelFormat_BGRA_4444_8u;
  const mt::PixelFormat unknownPacked{mt::MakeFourCC('Z', 'Z', 'Z', 'Z'), 0};
  struct Case {
    const char* name;
    mt::PixelFormat preferred;
    std::vector<mt::PixelFormat> available;
    mt::PixelFormat want;
  };
  // The lists are arranged so that list order and preference order disagree. In the second case
  // VUYA_4444_8u_709 is offered before VUYA_4444_8u, yet the latter must win. Only when no offered
  // format shares the family does the first entry win, as with V9 for a YUYV preference.
  const Case cases[] = {
      {"preferred offered",
       mt::kPixelFormat_UYVY_422_8u,
       {mt::kPixelFormat_VUYA_4444_8u, mt::kPixelFormat_UYVY_422_8u},
       mt::kPixelFormat_UYVY_422_8u},
      {"same family by the order, not by the list",
       bgra,
       {mt::kPixelFormat_UYVY_422_8u, mt::kPixelFormat_VUYA_4444_8u_709,
        mt::kPixelFormat_VUYA_4444_8u},
       mt::kPixelFormat_VUYA_4444_8u},
      {"planar stays planar",
       mt::kPixelFormat_YUV420P_V11_8u_F,
       {bgra, mt::kPixelFormat_YUV420P_V12_8u_F709, mt::kPixelFormat_YUV420P_V10_8u},
       mt::kPixelFormat_YUV420P_V10_8u},
      {"a format the order does not know",
       mt::kPixelFormat_BGRX_4444_8u,
       {bgra, unknownPacked},
       unknownPacked},
      {"no family member: the first offered",
       mt::kPixelFormat_YUYV_422_8u_709,
       {mt::kPixelFormat_YUV420P_V9_8u, bgra},
       mt::kPixelFormat_YUV420P_V9_8u},
      {"nothing offered", bgra, {}, bgra},
  };
  for (const Case& c : cases) {
    // The preferred format is passed twice, as the sole entry of the first list and as the second
    // argument, so with nothing offered the result must be that same format.
    const mt::PixelFormat got = mt::SelectNearestPixelFormat(
        {c.preferred}, c.preferred, c.available, mt::kRenderQuality_High, false);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
