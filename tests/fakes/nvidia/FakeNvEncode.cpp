// The fake video encoder library: a function list whose sessions make real
// H.264 with x264 from the NV12 pictures in the fake driver's device memory.
#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "FakeNvidiaState.h"

namespace fakenvidia {
namespace {

// The legacy high-quality preset, spelled out: the header marks it deprecated.
constexpr GUID kLegacyHQPreset = {
    0x34dba71d, 0xa77b, 0x4b8f, {0x9c, 0x3e, 0xb6, 0xd5, 0xda, 0x24, 0xc0, 0x12}};
// 8388608 bytes, the capacity CreateBitstreamBuffer gives a buffer when the caller asks for size
// 0.
constexpr uint32_t kDefaultBitstreamCapacity = 8u << 20;

// A GUID is 4 + 2 + 2 + 8 bytes with no padding between the fields, so comparing raw bytes
// compares the values.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Accepts P1 to P7, the presets GetPresetConfigEx answers for. The legacy preset is not among them
// and goes through GetPresetConfig instead.
bool IsModernPreset(const GUID& g) {
  for (const GUID* p : {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                        &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                        &NV_ENC_PRESET_P7_GUID})
    if (Same(g, *p)) return true;
  return false;
}

// A device surface made known to a session. Its address is the registeredResource handle the
// caller gets, and the session's resources set owns it.
struct Registered {
  uintptr_t surface;
  uint32_t width, height, pitch;
  // Set by MapInputResource and cleared by UnmapInputResource, so a surface has at most one
  // mapping at a time.
  bool mapped = false;
};

// The address of this record is the mappedResource handle. The pointer inside does not own the
// surface, so a mapping must go before its Registered does; UnregisterResource keeps that order.
struct Mapping {
  Registered* resource;
};

// An output buffer that goes round a fixed cycle: EncodePicture fills it and sets holds,
// LockBitstream sets locked and lends out the bytes, and UnlockBitstream empties it for the next
// picture.
struct Bitstream {
  // Upper limit in bytes for one picture, filler included; nothing is allocated up front.
  uint32_t capacity;
  std::vector<uint8_t> data;
  bool holds = false;  // a picture's bytes not yet unlocked
  bool locked = false;
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
  uint32_t frameIdx = 0;
  uint64_t timeStamp = 0;
};

// Everything behind one encoder handle, which is simply the address of this object. The three sets
// own the records whose addresses are handed out as handles; those addresses stay put because each
// record sits in its own allocation.
struct Session {
  // Held for the whole of a list function that works on the session, by way of Lock.
  std::mutex mutex;
  // Index into the script's devices, set at open and used to look up capabilities and limits.
  int device = -1;
  bool initialized = false;
  x264_t* x264 = nullptr;
  // The maximum is fixed by the initialise call; a reconfiguration may change width and height
  // only within it.
  uint32_t width = 0, height = 0, maxWidth = 0, maxHeight = 0;
  uint32_t darWidth = 0, darHeight = 0;
  uint32_t fpsNum = 30, fpsDen = 1;
  uint32_t averageBitRate = 0, maxBitRate = 0, gopLength = 0;
  int32_t sequencePictures = 0;  // since initialise or a resetting reconfiguration
  // Counts on across reopened encoders and is never set back, so timestamps keep rising for the
  // life of the session.
  int64_t pts = 0;
  std::set<std::unique_ptr<Registered>> resources;
  std::set<std::unique_ptr<Mapping>> mappings;
  std::set<std::unique_ptr<Bitstream>> buffers;

  // The sets free their records by themselves; the x264 handle is a C object and needs the
  // explicit close.
  ~Session() {
    if (x264) x264_encoder_close(x264);
  }
};

// Compares addresses without ever dereferencing p, so a null, stale or foreign handle simply
// yields nullptr. The walk is linear because the set is ordered by unique_ptr and has no lookup by
// raw pointer.
template <class T>
T* FindIn(const std::set<std::unique_ptr<T>>& set, const void* p) {
  for (const auto& e : set)
    if (e.get() == p) return e.get();
  return nullptr;
}

// Destroys the record along with its entry, so other pointers to it are dead after a true result.
// False means the handle was not in this set.
template <class T>
bool EraseFrom(std::set<std::unique_ptr<T>>& set, const void* p) {
  for (auto it = set.begin(); it != set.end(); ++it)
    if (it->get() == p) {
      set.erase(it);
      return true;
    }
  return false;
}

// Guards the set of live sessions. Where both are needed it is taken before a session's own mutex;
// taking them the other way round could deadlock with Lock.
std::mutex gSessionsMutex;
// Not on the heap: the library can be unloaded, and what it leaves behind
// would read as a leak.
std::set<Session*>& Sessions() {
  static std::set<Session*> sessions;
  return sessions;
}

// The session behind an encoder handle, locked; empty when the handle is not
// a live session.
std::unique_lock<std::mutex> Lock(void* encoder, Session** out) {
  // Kept until the session's mutex is taken as well. DestroyEncoder needs this mutex to remove a
  // session, so it cannot delete the object between the lookup and the lock.
  std::lock_guard<std::mutex> lock(gSessionsMutex);
  auto* s = static_cast<Session*>(encoder);
  // The handle is looked up as a bare address and is not dereferenced until it is known to be
  // live.
  if (!Sessions().count(s)) {
    *out = nullptr;
    return {};
  }
  *out = s;
  // From here the session stays locked until the returned object goes out of scope in the calling
  // function.
  return std::unique_lock<std::mutex>(s->mutex);
}

// Runs f on the shared counters under the state mutex. Callers often hold a session's mutex
// already, so f must not call Lock, and it must not call ScriptCopy or Count, which would take the
// same mutex twice.
template <class F>
void Count(F f) {
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  f(st.counters);
}

// Returns a copy, so the caller reads one consistent script without holding the state mutex while
// it works.
FakeNvidiaScript ScriptCopy() {
  Shared& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.script;
}

// Writes the defaults shared by both preset queries and by an initialise call without a config: a
// 30 picture GOP with no B-frames, 10 Mbit/s on average and 12 Mbit/s at most.
void FillPresetConfig(NV_ENC_CONFIG& c) {
  // The version belongs to the caller's record and has to survive the memset.
  const uint32_t version = c.version;
  std::memset(&c, 0, sizeof c);
  c.version = version;
  c.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
  c.gopLength = 30;
  c.frameIntervalP = 1;
  c.rcParams.version = NV_ENC_RC_PARAMS_VER;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  c.rcParams.averageBitRate = 10000000;
  c.rcParams.maxBitRate = 12000000;
  c.encodeCodecConfig.h264Config.idrPeriod = 30;
}

// Reopens x264 at the session's size and rates.
bool OpenX264(Session& s) {
  // The old encoder is closed and the pointer cleared first, so if a later step fails the Session
  // destructor does not close it a second time.
  if (s.x264) x264_encoder_close(s.x264);
  s.x264 = nullptr;
  x264_param_t p;
  // The zerolatency tuning switches off lookahead and frame delay, which lets EncodePicture expect
  // a picture's bytes from the same call that submits it.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  // One thread keeps x264 from holding pictures back for frame threading and keeps its output
  // repeatable.
  p.i_threads = 1;
  p.i_width = int(s.width);
  p.i_height = int(s.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = s.fpsNum;
  p.i_fps_den = s.fpsDen;
  p.i_bframe = 0;
  // Puts SPS and PPS in front of every keyframe, so a decoder can start at any IDR. EncodePicture
  // relies on this when the caller asks for the parameter sets.
  p.b_repeat_headers = 1;
  // Start codes rather than length prefixes, the same framing PadTo uses for its filler unit.
  p.b_annexb = 1;
  // A GOP length of 0 or from 100000 upwards means no periodic keyframes; 30 gives one at least
  // every 30 pictures.
  p.i_keyint_max =
      s.gopLength > 0 && s.gopLength < 100000 ? int(s.gopLength) : X264_KEYINT_MAX_INFINITE;
  // The session holds bits per second, x264 wants kilobits. The preset defaults of 10000000 and
  // 12000000 become a bitrate of 10000, a VBV rate of 12000 and a buffer of 12000, which is one
  // second at the maximum rate.
  if (s.averageBitRate > 0) {
    // Integer division would turn anything below 1000 bit/s into 0, so the result is held at 1 or
    // more.
    const int kbps = std::max(1, int(s.averageBitRate / 1000));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    // A maximum that is missing or below the average is raised to the average.
    p.rc.i_vbv_max_bitrate = std::max(kbps, int(s.maxBitRate / 1000));
    p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
  } else {
    // With no average rate given, constant quality replaces rate control.
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 23;
  }
  s.x264 = x264_encoder_open(&p);
  return s.x264 != nullptr;
}

// Filler data (NAL type 12) up to size: all ones, then the stop bit.
void PadTo(std::vector<uint8_t>& out, uint32_t size) {
  // Four bytes of start code, one of NAL header and one stop byte.
  constexpr size_t kOverhead = 6;  // start code, NAL header, stop byte
  // If the gap is too small for even an empty filler unit, the picture stays as it is. At size
  // 1000, a picture of 996 bytes is left at 996.
  if (size < out.size() + kOverhead) return;
  // For size 1000 and a picture of 900 bytes this gives 94: 900 + 5 head bytes + 94 ones + 1 stop
  // byte = 1000.
  const size_t ones = size - out.size() - kOverhead;
  const uint8_t head[] = {0, 0, 0, 1, 0x0C};
  out.insert(out.end(), head, head + sizeof head);
  out.insert(out.end(), ones, 0xFF);
  out.push_back(0x80);
}

// Creates a session and publishes its address as the encoder handle. When the script sets
// openFailureLeavesSession, a scripted failure still creates the session and hands out the handle
// beside the error status, so the caller has to destroy it even though the open failed.
NVENCSTATUS OpenSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  const bool leaves = ScriptCopy().openFailureLeavesSession != 0;
  const int32_t scripted = Enter("nvEncOpenEncodeSessionEx");
  // Without that setting a scripted failure ends the call before the arguments are looked at.
  if (scripted && !leaves) return NVENCSTATUS(scripted);
  if (!params || !encoder) return NV_ENC_ERR_INVALID_PTR;
  // Two separate stamps are checked: the layout version of the record and the API version the
  // caller was built for.
  if (!CheckVersion(params->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER,
                    "NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS") ||
      !CheckVersion(params->apiVersion, NVENCAPI_VERSION, "NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (params->deviceType != NV_ENC_DEVICE_TYPE_CUDA) return NV_ENC_ERR_UNSUPPORTED_DEVICE;
  const int device = DeviceOfContext(params->device);
  if (device < 0) return NV_ENC_ERR_INVALID_DEVICE;
  // A failure from Enter takes precedence over the one scripted for the device.
  const int32_t failure = scripted ? scripted : ScriptCopy().devices[device].openSessionStatus;
  if (failure && !leaves) return NVENCSTATUS(failure);
  auto* session = new Session();
  session->device = device;
  {
    // The session must be in the set before the caller sees the handle, since Lock refuses
    // anything that is not there.
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    Sessions().insert(session);
  }
  Count([](FakeNvidiaCounters& c) { ++c.sessionsOpen; });
  *encoder = session;
  // Zero is success; otherwise this is the scripted failure, returned with a live session behind
  // *encoder.
  return NVENCSTATUS(failure);
}

// Works in three steps: take the session out of the live set so no new call can find it, wait for
// a call that already holds its mutex, then delete it.
NVENCSTATUS DestroyEncoder(void* encoder) {
  if (int32_t s = Enter("nvEncDestroyEncoder")) return NVENCSTATUS(s);
  Session* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    s = static_cast<Session*>(encoder);
    // Erasing doubles as the validity check, so destroying the same handle twice gives an error
    // instead of a second delete.
    if (!Sessions().erase(s)) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  }
  // Whatever the caller left registered goes with the session; the counters
  // keep showing it, so a leak stays visible.
  { std::lock_guard<std::mutex> wait(s->mutex); }
  // Runs after the waiting lock has been released, because a mutex must not be destroyed while it
  // is held.
  delete s;
  Count([](FakeNvidiaCounters& c) { --c.sessionsOpen; });
  return NV_ENC_SUCCESS;
}

// Shows the opening most list functions share: a non-zero status from Enter is returned first,
// then the handle is resolved and locked, and only then are the arguments checked. A test script
// can therefore make a call fail whatever its arguments are.
NVENCSTATUS GetEncodeGUIDCount(void* encoder, uint32_t* count) {
  if (int32_t st = Enter("nvEncGetEncodeGUIDCount")) return NVENCSTATUS(st);
  Session* s;
  // Sets s in either case. The lock object has to stay in scope, as it is what keeps the session
  // from being deleted during the call.
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!count) return NV_ENC_ERR_INVALID_PTR;
  *count = 1;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS GetEncodeGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  if (int32_t st = Enter("nvEncGetEncodeGUIDs")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!guids || !count) return NV_ENC_ERR_INVALID_PTR;
  // The caller's array needs room for the single GUID that GetEncodeGUIDCount announces.
  if (size < 1) return NV_ENC_ERR_INVALID_PARAM;
  guids[0] = NV_ENC_CODEC_H264_GUID;
  *count = 1;
  return NV_ENC_SUCCESS;
}

// Answers from the script's tables for the session's device, with the capability number as the
// index. A non-zero capStatus entry is returned as the error, and *value is then left untouched.
NVENCSTATUS GetEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* caps, int* value) {
  if (int32_t st = Enter("nvEncGetEncodeCaps")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!caps || !value) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(caps->version, NV_ENC_CAPS_PARAM_VER, "NV_ENC_CAPS_PARAM"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (!Same(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_INVALID_PARAM;
  const int id = int(caps->capsToQuery);
  // Keeps the caller's number inside the tables before it is used as an index.
  if (id < 0 || id >= FAKE_NVIDIA_MAX_CAPS) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const FakeNvidiaDevice d = ScriptCopy().devices[s->device];
  if (d.capStatus[id]) return NVENCSTATUS(d.capStatus[id]);
  *value = d.capValue[id];
  return NV_ENC_SUCCESS;
}

// Checks the outer record and the config nested in it, each of which carries its own version. Both
// preset queries call this before FillPresetConfig writes into the nested one.
NVENCSTATUS CheckPresetRecord(NV_ENC_PRESET_CONFIG* config) {
  if (!config) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(config->version, NV_ENC_PRESET_CONFIG_VER, "NV_ENC_PRESET_CONFIG") ||
      !CheckVersion(config->presetCfg.version, NV_ENC_CONFIG_VER, "NV_ENC_CONFIG"))
    return NV_ENC_ERR_INVALID_VERSION;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS GetPresetConfig(void* encoder, GUID codec, GUID preset, NV_ENC_PRESET_CONFIG* config) {
  if (int32_t st = Enter("nvEncGetEncodePresetConfig")) return NVENCSTATUS(st);
  // Counted before the checks, so a query that is then refused still shows; one failed by Enter
  // does not.
  Count([](FakeNvidiaCounters& c) { ++c.presetQueries; });
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (NVENCSTATUS r = CheckPresetRecord(config)) return r;
  if (!Same(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_INVALID_PARAM;
  // This older query knows the legacy preset alone, and the script can have even that refused,
  // which pushes a caller towards GetPresetConfigEx.
  if (ScriptCopy().refuseLegacyPreset || !Same(preset, kLegacyHQPreset))
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  FillPresetConfig(config->presetCfg);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS GetPresetConfigEx(void* encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                              NV_ENC_PRESET_CONFIG* config) {
  if (int32_t st = Enter("nvEncGetEncodePresetConfigEx")) return NVENCSTATUS(st);
  Count([](FakeNvidiaCounters& c) { ++c.presetExQueries; });
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (NVENCSTATUS r = CheckPresetRecord(config)) return r;
  if (!Same(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_INVALID_PARAM;
  // The tuning must lie strictly between the two end markers of the enum.
  if (!IsModernPreset(preset) || tuning <= NV_ENC_TUNING_INFO_UNDEFINED ||
      tuning >= NV_ENC_TUNING_INFO_COUNT)
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  FillPresetConfig(config->presetCfg);
  return NV_ENC_SUCCESS;
}

// Checks an initialise record and takes its settings into the session.
NVENCSTATUS TakeSettings(Session& s, const NV_ENC_INITIALIZE_PARAMS& p, bool initial) {
  // In a reconfiguration every check comes before the first write to the session, so a refused one
  // leaves the former settings in force.
  if (!CheckVersion(p.version, NV_ENC_INITIALIZE_PARAMS_VER, "NV_ENC_INITIALIZE_PARAMS"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (p.encodeConfig && !CheckVersion(p.encodeConfig->version, NV_ENC_CONFIG_VER, "NV_ENC_CONFIG"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (!Same(p.encodeGUID, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_INVALID_PARAM;
  // Output is collected by locking the bitstream; completion events are not offered.
  if (p.enableEncodeAsync) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  // NV12 stores chroma at half size in both directions, so odd dimensions are refused along with
  // zero ones. A frame rate with a zero on either side is refused too.
  if (p.encodeWidth == 0 || p.encodeHeight == 0 || p.encodeWidth % 2 || p.encodeHeight % 2 ||
      p.frameRateNum == 0 || p.frameRateDen == 0)
    return NV_ENC_ERR_INVALID_PARAM;
  // The size limits come from the same tables GetEncodeCaps answers from. A limit whose query is
  // scripted to fail counts as 0, which refuses every initialise call.
  const FakeNvidiaDevice d = ScriptCopy().devices[s.device];
  const uint32_t capWidth = d.capStatus[16] ? 0 : uint32_t(d.capValue[16]);
  const uint32_t capHeight = d.capStatus[17] ? 0 : uint32_t(d.capValue[17]);
  if (initial) {
    // Without a maximum the session cannot change its size later.
    s.maxWidth = p.maxEncodeWidth ? p.maxEncodeWidth : p.encodeWidth;
    s.maxHeight = p.maxEncodeHeight ? p.maxEncodeHeight : p.encodeHeight;
    if (s.maxWidth > capWidth || s.maxHeight > capHeight) return NV_ENC_ERR_INVALID_PARAM;
  }
  // A session initialised at 1280x720 without a maximum can go down to 640x360 and back, but a
  // change to 1920x1080 fails here.
  if (p.encodeWidth > s.maxWidth || p.encodeHeight > s.maxHeight) return NV_ENC_ERR_INVALID_PARAM;
  s.width = p.encodeWidth;
  s.height = p.encodeHeight;
  s.darWidth = p.darWidth;
  s.darHeight = p.darHeight;
  s.fpsNum = p.frameRateNum;
  s.fpsDen = p.frameRateDen;
  // A config is optional. Without one, an initialise call takes the preset defaults, while a
  // reconfiguration keeps the rates and GOP length it already had.
  if (p.encodeConfig) {
    s.averageBitRate = p.encodeConfig->rcParams.averageBitRate;
    s.maxBitRate = p.encodeConfig->rcParams.maxBitRate;
    s.gopLength = p.encodeConfig->gopLength;
  } else if (initial) {
    NV_ENC_CONFIG preset{};
    FillPresetConfig(preset);
    s.averageBitRate = preset.rcParams.averageBitRate;
    s.maxBitRate = preset.rcParams.maxBitRate;
    s.gopLength = preset.gopLength;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS InitializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  if (int32_t st = Enter("nvEncInitializeEncoder")) return NVENCSTATUS(st);
  // Counts attempts that get past Enter, including ones refused below.
  Count([](FakeNvidiaCounters& c) { ++c.initializeCalls; });
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  // A session is initialised once; later changes go through ReconfigureEncoder. A failed attempt
  // leaves the flag unset, so the caller may try again.
  if (s->initialized) return NV_ENC_ERR_INVALID_CALL;
  if (NVENCSTATUS r = TakeSettings(*s, *params, true)) return r;
  if (!OpenX264(*s)) return NV_ENC_ERR_GENERIC;
  s->initialized = true;
  s->sequencePictures = 0;
  return NV_ENC_SUCCESS;
}

// Takes new settings into a running session, records what was asked for the tests, and reopens
// x264 when the size or the rates differ or a reset is requested.
NVENCSTATUS ReconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
  if (int32_t st = Enter("nvEncReconfigureEncoder")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(params->version, NV_ENC_RECONFIGURE_PARAMS_VER, "NV_ENC_RECONFIGURE_PARAMS"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  // Read before TakeSettings overwrites them, as they are what the comparisons below measure
  // against.
  const uint32_t oldWidth = s->width, oldHeight = s->height;
  const uint32_t oldAverage = s->averageBitRate, oldMax = s->maxBitRate;
  if (NVENCSTATUS r = TakeSettings(*s, params->reInitEncodeParams, false)) return r;
  // Size, aspect, rates and frame rate are the session's values after the change, so rates kept
  // for want of a config show up here as well.
  FakeNvidiaReconfiguration seen{
      s->width,      s->height, s->darWidth, s->darHeight,         s->averageBitRate,
      s->maxBitRate, s->fpsNum, s->fpsDen,   params->resetEncoder, params->forceIDR};
  const bool resized = s->width != oldWidth || s->height != oldHeight;
  // Recorded before x264 is reopened, so the reconfiguration counts even if the reopening fails.
  Count([&](FakeNvidiaCounters& c) {
    ++c.reconfigurations;
    c.lastReconfiguration = seen;
    if (resized) ++c.sizeChanges;
  });
  const bool changed = s->width != oldWidth || s->height != oldHeight ||
                       s->averageBitRate != oldAverage || s->maxBitRate != oldMax;
  // A fresh x264 starts a new sequence: its first picture is an IDR with headers.
  if ((changed || params->resetEncoder) && !OpenX264(*s)) return NV_ENC_ERR_GENERIC;
  // Starts the hold-back count of EncodePicture again. A change of size or rate without a reset
  // reopens x264 but lets that count run on.
  if (params->resetEncoder) s->sequencePictures = 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS RegisterResource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
  if (int32_t st = Enter("nvEncRegisterResource")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(params->version, NV_ENC_REGISTER_RESOURCE_VER, "NV_ENC_REGISTER_RESOURCE"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR)
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  // An undefined format is let through and treated as NV12, the format MapInputResource then
  // reports.
  if (params->bufferFormat != NV_ENC_BUFFER_FORMAT_NV12 &&
      params->bufferFormat != NV_ENC_BUFFER_FORMAT_UNDEFINED)
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const auto surface = reinterpret_cast<uintptr_t>(params->resourceToRegister);
  const size_t size = DeviceAllocationSize(surface);
  // NV12 takes a full luma plane plus half as much for chroma: pitch 2048 and height 1080 need
  // 2048 * 1080 * 3 / 2 = 3317760 bytes. The first factor is widened so the product is computed in
  // 64 bits.
  const uint64_t needed = uint64_t(params->pitch) * params->height * 3 / 2;
  // A size of 0 is treated as an address that is not a usable allocation. The pitch is compared
  // with the width because one luma sample takes one byte.
  if (size == 0 || params->width == 0 || params->height == 0 || params->pitch < params->width ||
      needed > size)
    return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
  auto r = std::make_unique<Registered>(
      Registered{surface, params->width, params->height, params->pitch});
  // Taken before the move, which hands over ownership but leaves the record at the same address.
  params->registeredResource = r.get();
  s->resources.insert(std::move(r));
  Count([](FakeNvidiaCounters& c) { ++c.resourcesRegistered; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS UnregisterResource(void* encoder, NV_ENC_REGISTERED_PTR resource) {
  if (int32_t st = Enter("nvEncUnregisterResource")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  Registered* r = FindIn(s->resources, resource);
  if (!r) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  // Mappings of this surface go first, since they point to the record erased next. They are not
  // counted as unmaps, so the two counters then differ.
  for (auto it = s->mappings.begin(); it != s->mappings.end();)
    it = (*it)->resource == r ? s->mappings.erase(it) : std::next(it);
  EraseFrom(s->resources, r);
  Count([](FakeNvidiaCounters& c) { --c.resourcesRegistered; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS CreateBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  if (int32_t st = Enter("nvEncCreateBitstreamBuffer")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(params->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER,
                    "NV_ENC_CREATE_BITSTREAM_BUFFER"))
    return NV_ENC_ERR_INVALID_VERSION;
  auto b = std::make_unique<Bitstream>();
  // The limit is stored here and enforced by EncodePicture once the picture's size is known.
  b->capacity = params->size ? params->size : kDefaultBitstreamCapacity;
  params->bitstreamBuffer = b.get();
  // No direct pointer is offered; the bytes are reached through LockBitstream.
  params->bitstreamBufferPtr = nullptr;
  s->buffers.insert(std::move(b));
  Count([](FakeNvidiaCounters& c) { ++c.bitstreamBuffersAlive; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS DestroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  if (int32_t st = Enter("nvEncDestroyBitstreamBuffer")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  // Works in any state of the buffer. A picture not yet collected is dropped, and a pointer
  // obtained from LockBitstream ends with it.
  if (!EraseFrom(s->buffers, buffer)) return NV_ENC_ERR_INVALID_PARAM;
  Count([](FakeNvidiaCounters& c) { --c.bitstreamBuffersAlive; });
  return NV_ENC_SUCCESS;
}

// Turns a registered surface into an input EncodePicture accepts. The mapping gets a handle of its
// own, so passing the registration handle to EncodePicture finds nothing.
NVENCSTATUS MapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
  if (int32_t st = Enter("nvEncMapInputResource")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(params->version, NV_ENC_MAP_INPUT_RESOURCE_VER, "NV_ENC_MAP_INPUT_RESOURCE"))
    return NV_ENC_ERR_INVALID_VERSION;
  Registered* r = FindIn(s->resources, params->registeredResource);
  if (!r) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  // A second mapping of a surface means the first was never given back.
  if (r->mapped) return NV_ENC_ERR_MAP_FAILED;
  r->mapped = true;
  auto m = std::make_unique<Mapping>(Mapping{r});
  params->mappedResource = m.get();
  params->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
  s->mappings.insert(std::move(m));
  Count([](FakeNvidiaCounters& c) { ++c.maps; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS UnmapInputResource(void* encoder, NV_ENC_INPUT_PTR mapped) {
  if (int32_t st = Enter("nvEncUnmapInputResource")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  Mapping* m = FindIn(s->mappings, mapped);
  if (!m) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  // Must come before the erase, which frees m. Afterwards the surface can be mapped again.
  m->resource->mapped = false;
  EraseFrom(s->mappings, m);
  Count([](FakeNvidiaCounters& c) { ++c.unmaps; });
  return NV_ENC_SUCCESS;
}

// Encodes one mapped surface into one empty bitstream buffer. The buffer is written only after
// encoding, padding and the capacity check have all succeeded, so a failed call leaves it empty
// and usable.
NVENCSTATUS EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* pic) {
  if (int32_t st = Enter("nvEncEncodePicture")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!pic) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(pic->version, NV_ENC_PIC_PARAMS_VER, "NV_ENC_PIC_PARAMS"))
    return NV_ENC_ERR_INVALID_VERSION;
  if (!s->initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
  // Every picture's output is complete when it is accepted: nothing to drain.
  if (pic->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    // Returns before any buffer is looked up, so an end-of-stream call needs neither input nor
    // output and does not count as an encoded picture.
    Count([](FakeNvidiaCounters& c) { ++c.endOfStreamPictures; });
    return NV_ENC_SUCCESS;
  }
  Mapping* m = FindIn(s->mappings, pic->inputBuffer);
  if (!m) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  Bitstream* out = FindIn(s->buffers, pic->outputBitstream);
  if (!out) return NV_ENC_ERR_INVALID_PARAM;
  // Reusing a buffer whose picture was never collected would lose that picture.
  if (out->holds || out->locked) return NV_ENC_ERR_INVALID_CALL;
  if (pic->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  const Registered& r = *m->resource;
  // The picture must have exactly the session's size, while the surface may be larger; the pitch
  // then skips the unused part of each row.
  if (pic->inputWidth != s->width || pic->inputHeight != s->height || s->width > r.width ||
      s->height > r.height)
    return NV_ENC_ERR_INVALID_PARAM;

  x264_picture_t in, coded;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  // The fake driver's device addresses are read here as ordinary pointers, so x264 takes the
  // pixels in place without a copy.
  auto* base = reinterpret_cast<uint8_t*>(r.surface);
  in.img.plane[0] = base;
  // Chroma starts after the registered height, not the encoded one. A surface of pitch 2048 and
  // height 1088 has it at 2048 * 1088 = 2228224, even when 1080 rows are encoded.
  in.img.plane[1] = base + size_t(r.pitch) * r.height;
  in.img.i_stride[0] = in.img.i_stride[1] = int(r.pitch);
  // x264 needs rising timestamps. The caller's own inputTimeStamp is not used for this and is
  // handed back through the buffer instead.
  in.i_pts = s->pts++;
  const uint32_t flags = pic->encodePicFlags;
  // A request for SPS and PPS also forces an IDR, because x264 repeats the headers at keyframes.
  // With no flag set, the type stays automatic as x264_picture_init left it.
  if (flags & (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS))
    in.i_type = X264_TYPE_IDR;
  else if (flags & NV_ENC_PIC_FLAG_FORCEINTRA)
    in.i_type = X264_TYPE_I;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int bytes = x264_encoder_encode(s->x264, &nals, &count, &in, &coded);
  if (bytes < 0) return NV_ENC_ERR_GENERIC;
  // Zero bytes means x264 kept the picture; passing a null input flushes it out, so each accepted
  // call ends with a finished picture.
  while (bytes == 0 && x264_encoder_delayed_frames(s->x264) > 0) {
    bytes = x264_encoder_encode(s->x264, &nals, &count, nullptr, &coded);
    if (bytes < 0) return NV_ENC_ERR_GENERIC;
  }
  if (bytes == 0) return NV_ENC_ERR_GENERIC;
  // x264 lays a picture's NAL units out back to back.
  std::vector<uint8_t> data(nals[0].p_payload, nals[0].p_payload + bytes);
  // The payload was copied above because x264 owns that memory and reuses it on the next encode
  // call.
  const FakeNvidiaScript script = ScriptCopy();
  if (script.outputSizePerPicture) PadTo(data, script.outputSizePerPicture);
  // Checked after padding, so a scripted output size above the buffer's capacity brings about this
  // error.
  if (data.size() > out->capacity) return NV_ENC_ERR_NOT_ENOUGH_BUFFER;
  out->data = std::move(data);
  out->holds = true;
  out->type = coded.b_keyframe ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  out->frameIdx = pic->frameIdx;
  out->timeStamp = pic->inputTimeStamp;
  Count([](FakeNvidiaCounters& c) { ++c.picturesEncoded; });
  // The first holdBack pictures of a sequence report that more input is needed, although their
  // bytes are already in their buffers. With holdBack at 2, the pictures counted 1 and 2 do so and
  // the third returns success.
  return ++s->sequencePictures <= script.holdBack ? NV_ENC_ERR_NEED_MORE_INPUT : NV_ENC_SUCCESS;
}

// Lends the caller the finished bytes of a buffer without copying them. They remain valid until
// UnlockBitstream or DestroyBitstreamBuffer, because EncodePicture refuses a buffer that is locked
// or still holds a picture.
NVENCSTATUS LockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  if (int32_t st = Enter("nvEncLockBitstream")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (!params) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(params->version, NV_ENC_LOCK_BITSTREAM_VER, "NV_ENC_LOCK_BITSTREAM"))
    return NV_ENC_ERR_INVALID_VERSION;
  Bitstream* b = FindIn(s->buffers, params->outputBitstream);
  if (!b) return NV_ENC_ERR_INVALID_PARAM;
  // Tested before holds, which stays set during a lock, so a second lock reports busy.
  if (b->locked) return NV_ENC_ERR_LOCK_BUSY;
  if (!b->holds) return NV_ENC_ERR_INVALID_CALL;
  b->locked = true;
  params->bitstreamSizeInBytes = uint32_t(b->data.size());
  params->bitstreamBufferPtr = b->data.data();
  params->pictureType = b->type;
  params->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  params->frameIdx = b->frameIdx;
  params->outputTimeStamp = b->timeStamp;
  params->hwEncodeStatus = 0;
  Count([](FakeNvidiaCounters& c) { ++c.locks; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS UnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  if (int32_t st = Enter("nvEncUnlockBitstream")) return NVENCSTATUS(st);
  Session* s;
  auto lock = Lock(encoder, &s);
  if (!s) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  Bitstream* b = FindIn(s->buffers, buffer);
  if (!b) return NV_ENC_ERR_INVALID_PARAM;
  if (!b->locked) return NV_ENC_ERR_INVALID_CALL;
  // Both flags are cleared together: unlocking counts as having collected the picture, so it
  // cannot be locked again and the buffer is free for EncodePicture.
  b->locked = false;
  b->holds = false;
  b->data.clear();
  Count([](FakeNvidiaCounters& c) { ++c.unlocks; });
  return NV_ENC_SUCCESS;
}

// Functions of the list the system never uses answer "unimplemented".
template <size_t N>
struct Name {
  // Public, as C++20 requires of a class whose values serve as template arguments.
  char text[N];
  // N includes the terminating zero, so text can be passed on as a C string.
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};
// Left undefined: a field whose type is not a function pointer returning NVENCSTATUS fails to
// compile.
template <Name name, class F>
struct Unimplemented;
// Takes the parameter list apart from the field's type, so Call has exactly the signature the
// field expects.
template <Name name, class... A>
struct Unimplemented<name, NVENCSTATUS (*)(A...)> {
  static NVENCSTATUS Call(A...) {
    // Even these functions go through Enter, so a script can give them another status than
    // "unimplemented".
    if (int32_t st = Enter(name.text)) return NVENCSTATUS(st);
    return NV_ENC_ERR_UNIMPLEMENTED;
  }
};
const char* LastErrorString(void*) { return ""; }

// Needs a variable called list in scope. The field name serves twice, as the member to set and,
// turned into text, as the name given to Enter.
#define FAKE_UNIMPLEMENTED(field) list->field = &Unimplemented<#field, decltype(list->field)>::Call

// Runs when the library is loaded, before any call into it, and Unmapped runs at unload. Both
// assign the value rather than count, so tests can read whether the library is present.
__attribute__((constructor)) void Mapped() {
  Count([](FakeNvidiaCounters& c) { c.librariesLoaded = 1; });
}
__attribute__((destructor)) void Unmapped() {
  Count([](FakeNvidiaCounters& c) { c.librariesLoaded = 0; });
}

}  // namespace
}  // namespace fakenvidia

using namespace fakenvidia;

// The one entry point a caller looks up by name; every other function is reached through the list
// it fills. A null list or a wrong version is refused before anything is written.
extern "C" FAKE_NVIDIA_SHARED NVENCSTATUS
NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  if (int32_t st = Enter("NvEncodeAPICreateInstance")) return NVENCSTATUS(st);
  if (!list) return NV_ENC_ERR_INVALID_PTR;
  if (!CheckVersion(list->version, NV_ENCODE_API_FUNCTION_LIST_VER, "NV_ENCODE_API_FUNCTION_LIST"))
    return NV_ENC_ERR_INVALID_VERSION;
  list->nvEncOpenEncodeSessionEx = &OpenSession;
  list->nvEncGetEncodeGUIDCount = &GetEncodeGUIDCount;
  list->nvEncGetEncodeGUIDs = &GetEncodeGUIDs;
  list->nvEncGetEncodeCaps = &GetEncodeCaps;
  list->nvEncGetEncodePresetConfig = &GetPresetConfig;
  list->nvEncGetEncodePresetConfigEx = &GetPresetConfigEx;
  list->nvEncInitializeEncoder = &InitializeEncoder;
  list->nvEncReconfigureEncoder = &ReconfigureEncoder;
  list->nvEncRegisterResource = &RegisterResource;
  list->nvEncUnregisterResource = &UnregisterResource;
  list->nvEncCreateBitstreamBuffer = &CreateBitstreamBuffer;
  list->nvEncDestroyBitstreamBuffer = &DestroyBitstreamBuffer;
  list->nvEncMapInputResource = &MapInputResource;
  list->nvEncUnmapInputResource = &UnmapInputResource;
  list->nvEncEncodePicture = &EncodePicture;
  list->nvEncLockBitstream = &LockBitstream;
  list->nvEncUnlockBitstream = &UnlockBitstream;
  list->nvEncDestroyEncoder = &DestroyEncoder;
  // The remaining fields get a callable stub, so using one yields an error status instead of a
  // jump through an unset pointer.
  FAKE_UNIMPLEMENTED(nvEncOpenEncodeSession);
  FAKE_UNIMPLEMENTED(nvEncGetEncodeProfileGUIDCount);
  FAKE_UNIMPLEMENTED(nvEncGetEncodeProfileGUIDs);
  FAKE_UNIMPLEMENTED(nvEncGetInputFormatCount);
  FAKE_UNIMPLEMENTED(nvEncGetInputFormats);
  FAKE_UNIMPLEMENTED(nvEncGetEncodePresetCount);
  FAKE_UNIMPLEMENTED(nvEncGetEncodePresetGUIDs);
  FAKE_UNIMPLEMENTED(nvEncCreateInputBuffer);
  FAKE_UNIMPLEMENTED(nvEncDestroyInputBuffer);
  FAKE_UNIMPLEMENTED(nvEncLockInputBuffer);
  FAKE_UNIMPLEMENTED(nvEncUnlockInputBuffer);
  FAKE_UNIMPLEMENTED(nvEncGetEncodeStats);
  FAKE_UNIMPLEMENTED(nvEncGetSequenceParams);
  FAKE_UNIMPLEMENTED(nvEncRegisterAsyncEvent);
  FAKE_UNIMPLEMENTED(nvEncUnregisterAsyncEvent);
  FAKE_UNIMPLEMENTED(nvEncInvalidateRefFrames);
  FAKE_UNIMPLEMENTED(nvEncCreateMVBuffer);
  FAKE_UNIMPLEMENTED(nvEncDestroyMVBuffer);
  FAKE_UNIMPLEMENTED(nvEncRunMotionEstimationOnly);
  FAKE_UNIMPLEMENTED(nvEncSetIOCudaStreams);
  FAKE_UNIMPLEMENTED(nvEncGetSequenceParamEx);
  list->nvEncGetLastErrorString = &LastErrorString;
  return NV_ENC_SUCCESS;
}
