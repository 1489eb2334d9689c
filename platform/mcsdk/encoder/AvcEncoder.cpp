// The encoder library over libx264: reads the settings block, encodes I420 or
// UYVY frames and writes Annex B NAL units to the caller's stream.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "mcsdk/McSdk.h"
#include "mcsdk/encoder/UyvyToI420.h"

namespace {

// Copies instead of casting: the block is untyped memory of unknown alignment, and pos counts
// bytes, not words.
int32_t Get(const void* block, uint32_t pos) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + pos, 4);
  return v;
}
void Put(void* block, uint32_t pos, int32_t v) {
  std::memcpy(static_cast<uint8_t*>(block) + pos, &v, 4);
}
double GetDouble(const void* block, uint32_t pos) {
  double v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + pos, 8);
  return v;
}
void PutDouble(void* block, uint32_t pos, double v) {
  std::memcpy(static_cast<uint8_t*>(block) + pos, &v, 8);
}

// Folds the levels onto nine x264 presets, testing from the fastest down, so the order of the
// tests matters: 7 fails the first four and lands on "fast".
const char* PresetForSpeed(int32_t speed) {
  if (speed >= 12) return "ultrafast";
  if (speed >= 10) return "superfast";
  if (speed == 9) return "veryfast";
  if (speed == 8) return "faster";
  if (speed >= 6) return "fast";
  if (speed >= 4) return "medium";
  if (speed >= 2) return "slow";
  if (speed == 1) return "slower";
  return "veryslow";
}

// x264 takes sizes up to 16 bits wide; 4:2:0 needs even sizes, fields
// a height divisible by four.
bool Acceptable(const void* s) {
  int32_t w = Get(s, kMcSetWidth), h = Get(s, kMcSetHeight);
  double fps = GetDouble(s, kMcSetFrameRate);
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || (w & 1) || (h & 1)) return false;
  if (Get(s, kMcSetInterlace) && (h % 4) != 0) return false;
  // Written as a negation so that a NaN rate, which compares false with everything, is refused
  // too.
  if (!(fps > 0) || fps > 1000) return false;
  int32_t rc = Get(s, kMcSetRateControl);
  if (rc == 1) {
    for (uint32_t pos : {kMcSetQPI, kMcSetQPP, kMcSetQPB})
      if (Get(s, pos) < 0 || Get(s, pos) > 51) return false;
  } else if (rc == 2) {
    if (Get(s, kMcSetBitRate) <= 0) return false;
  } else {
    return false;
  }
  return true;
}

// The state behind an McEncoder handle. param stays because h264OutVideoPutFrame checks frame
// sizes against it. out is borrowed and not destroyed here. Once failed is set it stays set: later
// frames are refused and h264OutVideoDone answers 1.
struct Encoder {
  x264_t* handle = nullptr;
  x264_param_t param{};
  bool interlaced = false;
  McStream* out = nullptr;
  int64_t pts = 0;
  bool failed = false;
  std::vector<uint8_t> converted;
};

// An empty result counts as success, since x264 holds frames back for lookahead and B pictures. A
// short write sets failed, because the stream would then have a hole in it.
bool WriteNals(Encoder* e, x264_nal_t* nals, int count, int size) {
  if (size <= 0 || count <= 0) return true;
  // x264 lays a frame's NAL units out back to back.
  uint32_t n = static_cast<uint32_t>(size);
  if (e->out == nullptr || e->out->copyBytes(e->out, nals[0].p_payload, n) != n) {
    e->failed = true;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Width and height are left as they were, so the caller must set them before h264OutVideoNew.
MC_API int32_t h264OutVideoDefaults(void* settings, int32_t /*preset*/, int32_t /*videoType*/) {
  if (settings == nullptr) return 1;
  Put(settings, kMcSetProfile, 0);
  Put(settings, kMcSetLevel, 0);
  Put(settings, kMcSetGOPSize, 0);
  Put(settings, kMcSetBFrames, 3);
  Put(settings, kMcSetInterlace, 0);
  PutDouble(settings, kMcSetFrameRate, 25.0);
  Put(settings, kMcSetQPI, 23);
  Put(settings, kMcSetQPP, 23);
  Put(settings, kMcSetQPB, 23);
  // Without further settings: 5 Mbit/s within a VBV a mobile player keeps up with.
  Put(settings, kMcSetRateControl, 2);
  Put(settings, kMcSetBitRate, 5000000);
  // 4,000,000 bits at 5,000,000 bits per second is 0.8 seconds of buffer.
  Put(settings, kMcSetVBVBuffer, 4000000);
  Put(settings, kMcSetMaxBitRate, 5000000);
  Put(settings, kMcSetSpeed, 9);
  Put(settings, kMcSetFieldOrder, 0);
  return 0;
}

// Call it after h264OutVideoDefaults, which sets the speed back to 9. A level outside 0 to 15
// leaves the block unchanged.
MC_API int32_t h264OutVideoPerformance(void* settings, int32_t /*mode*/, int32_t level,
                                       int32_t /*reserved*/) {
  if (settings == nullptr || level < 0 || level >= kMcPerformanceLevels) return 1;
  Put(settings, kMcSetSpeed, level);
  return 0;
}

// The same test h264OutVideoNew starts with; opening can still fail later if x264 refuses the
// parameters.
MC_API int32_t h264OutVideoChkSettings(McResourceCallback, const void* settings,
                                       uint32_t /*options*/, void* /*app*/) {
  return settings != nullptr && Acceptable(settings) ? 0 : 1;
}

// The order matters: the preset fills the whole parameter record, the settings then overwrite
// parts of it, and the profile comes last to restrict the result. The caller owns the handle and
// gives it back through h264OutVideoFree; any failure answers null.
MC_API McEncoder h264OutVideoNew(McResourceCallback, const void* s, uint32_t /*options*/,
                                 int32_t cpuCount, int32_t /*frame0*/, int32_t /*frameCount*/) {
  if (s == nullptr || !Acceptable(s)) return nullptr;
  Encoder* e = new (std::nothrow) Encoder;
  if (e == nullptr) return nullptr;
  x264_param_t& p = e->param;
  if (x264_param_default_preset(&p, PresetForSpeed(Get(s, kMcSetSpeed)), nullptr) < 0) {
    delete e;
    return nullptr;
  }
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = Get(s, kMcSetWidth);
  p.i_height = Get(s, kMcSetHeight);
  p.i_threads = cpuCount > 0 ? cpuCount : X264_THREADS_AUTO;
  p.b_deterministic = 1;

  double fps = GetDouble(s, kMcSetFrameRate);
  // Whole rates are exact; others become a fraction over 1001, so 29.97 gives 29999.97, rounded to
  // 30000/1001.
  if (std::floor(fps) == fps) {
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
  } else {
    p.i_fps_num = static_cast<uint32_t>(std::lround(fps * 1001));
    p.i_fps_den = 1001;
  }
  // One tick lasts one frame, which lets h264OutVideoPutFrame simply count pts up by 1.
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  p.b_vfr_input = 0;

  // One closed GOP per payload: an IDR at the start, parameter sets with it.
  int32_t gop = Get(s, kMcSetGOPSize);
  // With scene cuts off, the maximum interval alone places the IDR pictures: a GOP of 15 puts them
  // at frames 0, 15 and 30.
  p.i_keyint_max = gop > 0 ? gop : X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = gop > 0 ? gop : X264_KEYINT_MIN_AUTO;
  p.i_scenecut_threshold = 0;
  p.b_open_gop = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_bframe = std::max(0, std::min(16, Get(s, kMcSetBFrames)));

  e->interlaced = Get(s, kMcSetInterlace) != 0;
  p.b_interlaced = e->interlaced ? 1 : 0;
  // Anything but 2, including the default 0, means top field first.
  p.b_tff = Get(s, kMcSetFieldOrder) == 2 ? 0 : 1;

  if (Get(s, kMcSetRateControl) == 1) {
    int32_t qpI = Get(s, kMcSetQPI), qpP = Get(s, kMcSetQPP), qpB = Get(s, kMcSetQPB);
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = qpP;
    // x264 takes only the P QP and derives the others from these ratios, where 6 QP steps double
    // the quantiser. With P 26 and I 23 the factor is 2^0.5, about 1.414, which x264 turns back
    // into 3 steps below 26.
    p.rc.f_ip_factor = static_cast<float>(std::pow(2.0, (qpP - qpI) / 6.0));
    p.rc.f_pb_factor = static_cast<float>(std::pow(2.0, (qpB - qpP) / 6.0));
  } else {
    int32_t maxRate = Get(s, kMcSetMaxBitRate);
    int32_t buffer = Get(s, kMcSetVBVBuffer);
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 counts in kilobits, so 5,000,000 becomes 5000. The floor of 1 keeps rates below 1000
    // from becoming 0.
    p.rc.i_bitrate = std::max(1, Get(s, kMcSetBitRate) / 1000);
    if (maxRate > 0) {
      p.rc.i_vbv_max_bitrate = maxRate / 1000;
      p.rc.i_vbv_buffer_size = (buffer > 0 ? buffer : maxRate) / 1000;
    }
  }

  int32_t level = Get(s, kMcSetLevel);
  if (level > 0) p.i_level_idc = level;
  const char* profile = nullptr;
  switch (Get(s, kMcSetProfile)) {
    case 66:
      profile = "baseline";
      break;
    case 77:
      profile = "main";
      break;
    case 100:
      profile = "high";
      break;
    default:
      // Without a named profile, level 31 gives main, while level 40 or 0 leaves the choice to
      // x264.
      if (level > 0 && level <= 31) profile = "main";
  }
  // Applied after the other settings because it switches off tools the profile forbids, such as B
  // pictures in baseline. Interlaced baseline is refused here.
  if (profile && x264_param_apply_profile(&p, profile) < 0) {
    delete e;
    return nullptr;
  }
  e->handle = x264_encoder_open(&p);
  if (e->handle == nullptr) {
    delete e;
    return nullptr;
  }
  return e;
}

// Must come before the first frame, since WriteNals fails without a stream. The stream has to
// outlive h264OutVideoDone, which still writes to it.
MC_API int32_t h264OutVideoInit(McEncoder enc, McStream* out, int32_t /*options*/,
                                void* /*extra128*/) {
  Encoder* e = static_cast<Encoder*>(enc);
  if (e == nullptr || out == nullptr) return 1;
  e->out = out;
  return 0;
}

// Success does not mean that bytes were written: the frame may still be waiting inside x264. The
// size must equal the one the encoder was opened with.
MC_API int32_t h264OutVideoPutFrame(McEncoder enc, const uint8_t* data, int32_t stride,
                                    int32_t width, int32_t height, uint32_t fourCC,
                                    uint32_t /*options*/, void* /*extra128*/) {
  Encoder* e = static_cast<Encoder*>(enc);
  if (e == nullptr || data == nullptr || e->failed) return 1;
  const int w = e->param.i_width, h = e->param.i_height;
  if (width != w || height != h) return 1;

  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_I420;
  pic.img.i_plane = 3;
  // x264's plane pointers are not const, but it copies the picture into frames of its own and
  // leaves the input alone.
  uint8_t* base = const_cast<uint8_t*>(data);
  if (fourCC == kMcFourCC_I420) {
    if (stride < w) return 1;
    pic.img.plane[0] = base;
    pic.img.i_stride[0] = stride;
    // The planes lie back to back. At 1920 x 1080 with stride 1920, the second starts at byte
    // 2,073,600 and the third at 2,592,000.
    pic.img.plane[1] = base + static_cast<size_t>(stride) * h;
    pic.img.i_stride[1] = stride / 2;
    pic.img.plane[2] = pic.img.plane[1] + static_cast<size_t>(stride / 2) * (h / 2);
    pic.img.i_stride[2] = stride / 2;
  } else if (fourCC == kMcFourCC_UYVY) {
    if (stride < 2 * w) return 1;
    try {
      // Holds 12 bits per pixel. The buffer can be reused for each frame because x264 has copied
      // the planes by the time the encode call returns.
      e->converted.resize(static_cast<size_t>(w) * h * 3 / 2);
    } catch (const std::bad_alloc&) {
      return 1;
    }
    uint8_t* y = e->converted.data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    mcsdk::UyvyToI420(data, stride, w, h, e->interlaced, y, w, u, w / 2, v, w / 2);
    pic.img.plane[0] = y;
    pic.img.i_stride[0] = w;
    pic.img.plane[1] = u;
    pic.img.i_stride[1] = w / 2;
    pic.img.plane[2] = v;
    pic.img.i_stride[2] = w / 2;
  } else {
    return 1;
  }
  pic.i_pts = e->pts++;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t picOut;
  int size = x264_encoder_encode(e->handle, &nals, &count, &pic, &picOut);
  if (size < 0 || !WriteNals(e, nals, count, size)) return 1;
  return 0;
}

// Drains the delayed frames by encoding null pictures until none are left. With abort set they are
// dropped. The handle stays allocated until h264OutVideoFree.
MC_API int32_t h264OutVideoDone(McEncoder enc, int32_t abort) {
  Encoder* e = static_cast<Encoder*>(enc);
  if (e == nullptr) return 1;
  if (!abort) {
    while (!e->failed && x264_encoder_delayed_frames(e->handle) > 0) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t picOut;
      int size = x264_encoder_encode(e->handle, &nals, &count, nullptr, &picOut);
      if (size < 0) {
        e->failed = true;
        break;
      }
      // The result can be ignored: a failed write sets failed, which ends the loop.
      WriteNals(e, nals, count, size);
    }
  }
  return e->failed ? 1 : 0;
}

// Does not drain, so frames still delayed are lost unless h264OutVideoDone(enc, 0) ran first.
MC_API void h264OutVideoFree(McEncoder enc) {
  Encoder* e = static_cast<Encoder*>(enc);
  if (e == nullptr) return;
  if (e->handle) x264_encoder_close(e->handle);
  delete e;
}

// Needs no encoded frame. x264 also returns an SEI unit with its headers, so both passes pick out
// SPS and PPS only.
MC_API int32_t h264OutVideoGetParSets(McEncoder enc, uint8_t* out, uint32_t* size) {
  Encoder* e = static_cast<Encoder*>(enc);
  if (e == nullptr || size == nullptr) return 1;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(e->handle, &nals, &count) < 0) return 1;
  uint32_t needed = 0;
  for (int i = 0; i < count; ++i)
    if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
      needed += static_cast<uint32_t>(nals[i].i_payload);
  // Also serves as a size query: if the sets take 31 bytes, a null out or a capacity of 20 answers
  // 1 with 31 in *size, and nothing is copied.
  if (out == nullptr || *size < needed) {
    *size = needed;
    return 1;
  }
  uint32_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    std::memcpy(out + at, nals[i].p_payload, nals[i].i_payload);
    at += static_cast<uint32_t>(nals[i].i_payload);
  }
  *size = at;
  return 0;
}

}  // extern "C"
