/*
 * Translates between the host's pixel formats and the image library's codes through one constant
 * table, scanned row by row in either direction. CreateVideoFrame and GetFrameMemory refuse a
 * format whose code comes back as 0, so a format needs a row here before frames of it can be made
 * or copied.
 */
#include <array>

#include "gx/Gx.h"
#include "jd/Jd.h"
#include "moxmediatypes/PixelFormats.h"

namespace Jd {

namespace {
namespace mt = moxmediatypes;

struct Entry {
  mt::PixelFormat host;
  uint32_t gx;
};

// In each planar group the second argument runs 0x031, 0x831, 0xA31 for the plain, _F and _F709
// formats; a new group has to keep that pairing.
constexpr Entry kTable[] = {
    {mt::kPixelFormat_VUYA_4444_8u, kGx_VUYA},
    {mt::kPixelFormat_VUYA_4444_8u_709, kGx_VUYA_709},
    {mt::kPixelFormat_VUYX_4444_8u, kGx_VUYX},
    {mt::kPixelFormat_VUYX_4444_8u_709, kGx_VUYX_709},
    {mt::kPixelFormat_UYVY_422_8u, kGx_UYVY},
    {mt::kPixelFormat_UYVY_422_8u_709, kGx_UYVY_709},
    {mt::kPixelFormat_YUYV_422_8u, kGx_YUYV},
    {mt::kPixelFormat_YUYV_422_8u_709, kGx_YUYV_709},
    {mt::kPixelFormat_YUV420P_V9_8u, Gx_PlanarCode(9, 0x031)},
    {mt::kPixelFormat_YUV420P_V9_8u_F, Gx_PlanarCode(9, 0x831)},
    {mt::kPixelFormat_YUV420P_V9_8u_F709, Gx_PlanarCode(9, 0xA31)},
    {mt::kPixelFormat_YUV420P_V10_8u, Gx_PlanarCode(10, 0x031)},
    {mt::kPixelFormat_YUV420P_V10_8u_F, Gx_PlanarCode(10, 0x831)},
    {mt::kPixelFormat_YUV420P_V10_8u_F709, Gx_PlanarCode(10, 0xA31)},
    {mt::kPixelFormat_YUV420P_V11_8u, Gx_PlanarCode(11, 0x031)},
    {mt::kPixelFormat_YUV420P_V11_8u_F, Gx_PlanarCode(11, 0x831)},
    {mt::kPixelFormat_YUV420P_V11_8u_F709, Gx_PlanarCode(11, 0xA31)},
    {mt::kPixelFormat_YUV420P_V12_8u, Gx_PlanarCode(12, 0x031)},
    {mt::kPixelFormat_YUV420P_V12_8u_F, Gx_PlanarCode(12, 0x831)},
    {mt::kPixelFormat_YUV420P_V12_8u_F709, Gx_PlanarCode(12, 0xA31)},
    {Kw::kPixelFormat_BGRA_4444_8u, kGx_BGRA},
    {mt::kPixelFormat_BGRX_4444_8u, kGx_BGRX},
};
}  // namespace

uint32_t TnPixelFormatToGxPixelFormat(moxmediatypes::PixelFormat format) {
  for (const Entry& e : kTable)
    if (e.host == format) return e.gx;
  return 0;
}

// Rows are tried from the top, so if two host formats ever shared a code, the upper one would be
// returned.
moxmediatypes::PixelFormat GxPixelFormatToTnPixelFormat(uint32_t code) {
  for (const Entry& e : kTable)
    if (e.gx == code) return e.host;
  return moxmediatypes::kPixelFormat_Any;
}

}  // namespace Jd
