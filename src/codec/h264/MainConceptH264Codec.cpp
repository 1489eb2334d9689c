/*
 * Turns pictures into an H.264 payload behind a 36-byte header, and payloads back into pictures,
 * by calling codec libraries opened at run time. The entry points sit in three process-wide tables
 * that the load functions fill under one mutex, and encoding, muxing and decoding then call
 * through them. An encode runs EncodeStart, one or more frame calls, then EncodeFinish, which
 * writes the final size into the header and can wrap the stream as MP4. A decode runs DecodeStart,
 * one DecodeFrame420 per picture, then DecodeFinish. The object borrows the caller's output buffer
 * and payload without copying them, so both must stay valid and in place until the matching finish
 * call.
 */
#include "codec/h264/MainConceptH264Codec.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/CodecTrace.h"
#include "codec/h264/MemoryStream.h"
#include "moxcore/threads/RecursiveMutex.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/HighPrecisionTime.h"
#include "olm/DirectoryRegistry.h"
#include "olm/Module.h"

namespace MainConceptH264Codec {

namespace {

constexpr const char* kCategory = "MainConceptH264Codec";
constexpr uint32_t kHeaderSize = H264Payload::kHeaderSize;
// Upper limit of one feed to the decoder: 66560 bytes. A 100000-byte stream goes in as 66560 and
// then 33440 bytes if the decoder takes each piece whole.
constexpr uint32_t kFeedPiece = 0x10400;
// Room added to the raw stream length for the structures an MP4 file carries besides the video
// data.
constexpr uint32_t kMuxReserve = 8192;
// A decoder library that keeps answering without progress must not hold the
// caller: these bound the poll and the flush of one picture.
constexpr int kMaxPolls = 1024;
constexpr int kMaxFlushCalls = 4096;

// ---------------------------------------------------------------------------
// Library slots: written once under the mutex, read after a successful load.

struct EncoderLibrary {
  // A non-null module marks the whole table as filled, because LoadLibrary sets it only after the
  // function slots.
  Olm::Module::Reference module = nullptr;
  // decltype on the SDK declaration gives the pointer its exact signature without calling or
  // linking the function, so a changed prototype shows up at the call sites when compiling.
  decltype(&h264OutVideoNew) New = nullptr;
  decltype(&h264OutVideoDone) Done = nullptr;
  decltype(&h264OutVideoFree) Free = nullptr;
  decltype(&h264OutVideoInit) Init = nullptr;
  decltype(&h264OutVideoDefaults) Defaults = nullptr;
  decltype(&h264OutVideoChkSettings) ChkSettings = nullptr;
  decltype(&h264OutVideoPutFrame) PutFrame = nullptr;
  decltype(&h264OutVideoGetParSets) GetParSets = nullptr;
  decltype(&h264OutVideoPerformance) Performance = nullptr;
};

struct DecoderLibrary {
  Olm::Module::Reference module = nullptr;
  decltype(&open_h264in_Video_stream_ex) OpenStream = nullptr;
};

struct MuxerLibrary {
  Olm::Module::Reference module = nullptr;
  decltype(&mp4MuxDefaults) Defaults = nullptr;
  decltype(&mp4MuxInitFile) InitFile = nullptr;
  decltype(&mp4MuxInitFileBS) InitFileBS = nullptr;
  decltype(&mp4MuxNew) New = nullptr;
  decltype(&mp4MuxAddFileBS) AddFileBS = nullptr;
  decltype(&mp4Mux) Mux = nullptr;
  decltype(&mp4MuxDone) Done = nullptr;
  decltype(&mp4MuxFree) Free = nullptr;
};

EncoderLibrary gEncoder;
DecoderLibrary gDecoder;
MuxerLibrary gMuxer;

// A function-local static is built on first use, and C++ guarantees that happens once even with
// several threads, so loading does not depend on the order of static initialisation.
moxcore::threads::RecursiveMutex& LibraryMutex() {
  static moxcore::threads::RecursiveMutex m;
  return m;
}

// Pairs an exported symbol with the table field that receives its address. The slot points into
// one of the global tables and is written only once all symbols of that library are found.
struct Entry {
  const char* name;
  void** slot;
};

// Views a typed function pointer field as a void* slot so one loader can serve all signatures.
// This relies on function and data pointers having the same size and form, as they do on the
// platforms that load .so files.
template <typename F>
Entry MakeEntry(const char* name, F& f) {
  return Entry{name, reinterpret_cast<void**>(&f)};
}

// With the application folder at /app and the name mc_enc_avc this gives /app/libmc_enc_avc.so.
// The slash is added only if the folder does not already end in one.
std::string LibraryPath(const char* name) {
  std::string folder = Olm::DirectoryRegistry::FindDirectory("application").string();
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder + "lib" + name + ".so";
}

// Loads the file and resolves every entry; a file lacking one is refused whole
// and nothing is kept.
bool LoadLibrary(const std::string& path, Olm::Module::Reference* module,
                 std::initializer_list<Entry> entries) {
  Olm::Module::Reference ref = nullptr;
  if (Olm::ResultFailed(Olm::Module::Load(path, &ref))) return false;
  // Addresses are gathered here first and copied to the slots in a second pass, so a symbol
  // missing halfway leaves the table as it was.
  std::vector<void*> found;
  for (const Entry& e : entries) {
    void* p = Olm::Module::GetProcAddress(ref, e.name);
    if (p == nullptr) {
      MOX_TRACE(kCategory, 0,
                "Load() "
                    << "Missing entry point " << e.name << " in " << path);
      return false;
    }
    found.push_back(p);
  }
  size_t i = 0;
  // The second pass walks the same list in the same order, so found[i] belongs to the i-th entry.
  // The module reference is stored last, since it is what the load functions test.
  for (const Entry& e : entries) *e.slot = found[i++];
  *module = ref;
  return true;
}

// Answers each resource request from the libraries with null. It is passed wherever the encoder,
// muxer or decoder asks for such a callback.
void* ResourceCallback(const char*) { return nullptr; }

// The tick difference becomes a double before it is scaled, so fractions of a millisecond survive
// the division.
double MillisecondsSince(uint64_t start) {
  uint64_t now = moxcore::utility::HighPrecisionTime::GetTickCount();
  return static_cast<double>(now - start) * 1000.0 /
         static_cast<double>(moxcore::utility::HighPrecisionTime::kTicksPerSecond);
}

// Settings block access, by the names of the block's positions only.
void Set32(std::vector<uint8_t>& block, McEncoderSetting pos, uint32_t v) {
  // The setting's enum value is used as a byte offset into the block. memcpy avoids any alignment
  // demand on that offset; there is no bounds check, so the position plus the width of the value
  // must lie within kMcEncoderSettingsSize.
  std::memcpy(block.data() + pos, &v, 4);
}
int32_t Get32(const std::vector<uint8_t>& block, McEncoderSetting pos) {
  int32_t v;
  std::memcpy(&v, block.data() + pos, 4);
  return v;
}
void SetDouble(std::vector<uint8_t>& block, McEncoderSetting pos, double v) {
  // A double takes eight bytes from its position, so the four bytes after pos + 4 belong to the
  // same setting.
  std::memcpy(block.data() + pos, &v, 8);
}

// Patches only the size field, at byte 8, and leaves the rest of the header as WriteHeader made
// it. The bytes go out in host order, which matches the little-endian format on a little-endian
// machine.
void WritePayloadSize(uint8_t* header, uint32_t size) {
  std::memcpy(header + offsetof(H264StreamHeader, payloadSize), &size, 4);
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading

Olm::Result Codec::LoadEncoder() {
  // The lock covers both the test and the load, so two threads starting their first encode
  // together cannot both fill the table.
  moxcore::threads::RecursiveMutexLock lock(LibraryMutex(),
                                            "MainConceptH264Codec::Codec::LoadEncoder");
  if (gEncoder.module) return Olm::kSuccess;
  std::string path = LibraryPath("mc_enc_avc");
  EncoderLibrary& l = gEncoder;
  if (!LoadLibrary(path, &l.module,
                   {MakeEntry("h264OutVideoNew", l.New), MakeEntry("h264OutVideoDone", l.Done),
                    MakeEntry("h264OutVideoFree", l.Free), MakeEntry("h264OutVideoInit", l.Init),
                    MakeEntry("h264OutVideoDefaults", l.Defaults),
                    MakeEntry("h264OutVideoChkSettings", l.ChkSettings),
                    MakeEntry("h264OutVideoPutFrame", l.PutFrame),
                    MakeEntry("h264OutVideoGetParSets", l.GetParSets),
                    MakeEntry("h264OutVideoPerformance", l.Performance)})) {
    MOX_TRACE(kCategory, 0,
              "LoadEncoder() "
                  << "Failed to load codec libraries from " << path);
    // The encoder and decoder loaders have result codes of their own, so a caller can tell a
    // missing library from a bad stream or bad settings.
    return H264Payload::kResultEncoderNotLoaded;
  }
  return Olm::kSuccess;
}

Olm::Result Codec::LoadDecoder() {
  moxcore::threads::RecursiveMutexLock lock(LibraryMutex(),
                                            "MainConceptH264Codec::Codec::LoadDecoder");
  if (gDecoder.module) return Olm::kSuccess;
  std::string path = LibraryPath("mc_dec_avc");
  if (!LoadLibrary(path, &gDecoder.module,
                   {MakeEntry("open_h264in_Video_stream_ex", gDecoder.OpenStream)})) {
    MOX_TRACE(kCategory, 0,
              "LoadDecoder() "
                  << "Failed to load codec libraries from " << path);
    return H264Payload::kResultDecoderNotLoaded;
  }
  return Olm::kSuccess;
}

// Called from MP4Mux, so the muxer library is needed only when a stream is really wrapped; a raw
// H.264 encode works without it.
Olm::Result Codec::LoadMuxer() {
  moxcore::threads::RecursiveMutexLock lock(LibraryMutex(),
                                            "MainConceptH264Codec::Codec::LoadMuxer");
  if (gMuxer.module) return Olm::kSuccess;
  MuxerLibrary& l = gMuxer;
  if (!LoadLibrary(
          LibraryPath("mc_mux_mp4"), &l.module,
          {MakeEntry("mp4MuxDefaults", l.Defaults), MakeEntry("mp4MuxInitFile", l.InitFile),
           MakeEntry("mp4MuxInitFileBS", l.InitFileBS), MakeEntry("mp4MuxNew", l.New),
           MakeEntry("mp4MuxAddFileBS", l.AddFileBS), MakeEntry("mp4Mux", l.Mux),
           MakeEntry("mp4MuxDone", l.Done), MakeEntry("mp4MuxFree", l.Free)})) {
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Settings and header

Olm::Result Codec::ValidateEncoderSettings(H264EncoderSettings& s, bool adjust) {
  // A bit rate of 0 is allowed and means quality-based encoding. Any other value must lie between
  // 1000000 and 50000000, both included.
  if (s.bitRate != 0 && (s.bitRate < 1000000 || s.bitRate > 50000000)) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateEncoderSettings",
                           "Bit rate target out of range " << s.bitRate);
    return H264Payload::kResultBitRate;
  }
  // A GOP may span at most four seconds: at 30 frames per second 120 passes and 121 is refused.
  // Both sides are widened so that the multiplication cannot overflow. A positive GOP size with a
  // frame rate of 0 is reported here, before the frame rate test.
  if (static_cast<int64_t>(s.gopSize) > 4 * static_cast<int64_t>(s.frameRate)) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateEncoderSettings",
                           "GOP size out of range " << s.gopSize);
    return H264Payload::kResultGOPSize;
  }
  // Both encoders divide by the frame rate.
  if (s.frameRate <= 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateEncoderSettings",
                           "Frame rate out of range " << s.frameRate);
    return H264Payload::kResultSettings;
  }
  const bool iPad = s.mode == 1;
  // The iPad branch of EncodeStart sets no quantiser, so this mode needs a bit rate target.
  if (iPad && s.bitRate == 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateEncoderSettings",
                           "Quality based encoding not supported in iPad mode");
    return H264Payload::kResultSettings;
  }

  // No failure below this point: the record may change.
  const int64_t maxWidth = iPad ? 1024 : 1920;
  const int64_t maxHeight = iPad ? 768 : 1080;
  int64_t width = s.width;
  int64_t height = s.height;
  // Width is limited first and height second, each time scaling the other side to keep the shape.
  // 3840x2160 becomes 1920x1080 in the first step. 2048x1536 becomes 1920x1440, and the second
  // step then makes it 1440x1080.
  if (width > maxWidth) {
    height = height * maxWidth / width;
    width = maxWidth;
  }
  if (height > maxHeight) {
    width = width * maxHeight / height;
    height = maxHeight;
  }

  int64_t bitRate = s.bitRate;
  if (bitRate != 0) {
    const int64_t ceiling = iPad ? 14000000 : 50000000;
    const int64_t divisor = iPad ? 40 : 50;
    // In iPad mode a higher rate is lowered to 14000000 without an error, although the range test
    // above accepts up to 50000000.
    bitRate = std::min(bitRate, ceiling);
    // 64-bit: the product passes 2^31 above about 86 frames per second at 1080p.
    int64_t m = width * s.frameRate * height * 12 / 1000;
    // The least bit rate for this picture size and frame rate. 1920x1080 at 30 gives m = 746496
    // and, with the divisor 50, a floor of 14929.
    int64_t floor = m / divisor;
    while (floor > bitRate) {
      // Two ways to meet the floor: without adjust the bit rate is raised to it and the size
      // stays; with adjust the bit rate stays and the picture shrinks until the floor no longer
      // exceeds it.
      if (!adjust) {
        bitRate = floor;
        break;
      }
      width /= 2;
      height /= 2;
      // Halving both sides quarters the pixel count, so m is divided by four instead of being
      // computed again.
      m /= 4;
      floor = m / divisor;
    }
  }

  s.width = static_cast<int32_t>(width);
  s.height = static_cast<int32_t>(height);
  // The floor can exceed 32 bits at extreme frame rates, so the value is capped before it is
  // narrowed.
  s.bitRate = static_cast<int32_t>(std::min<int64_t>(bitRate, INT32_MAX));
  // The mark depends on the size after scaling, not the one passed in. 1280x720 at 24 frames per
  // second is exactly 22118400 and stays at 2; at 25 it is 23040000 and becomes 3. A mode already
  // set is kept.
  if (s.mode == 0) s.mode = width * s.frameRate * height > 22118400 ? 3 : 2;
  return Olm::kSuccess;
}

Olm::Result Codec::ValidateHeader(const void* data, int32_t size, bool checkTruncation) {
  // The size is signed, so a length of 2^31 or more that was cast on the way in arrives negative
  // and is refused here. This test must come first, because the reads below need all 36 bytes.
  if (data == nullptr || size < static_cast<int32_t>(kHeaderSize)) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "Invalid bit stream size " << size);
    return H264Payload::kResultStreamSize;
  }
  uint32_t marker = H264Payload::ReadU32(data, 0);
  if (marker != H264StreamHeader::kMarker) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "Invalid Marker " << static_cast<int32_t>(marker));
    return H264Payload::kResultMarker;
  }
  uint32_t version = H264Payload::ReadU32(data, 4);
  if (version != H264StreamHeader::kVersion) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::ValidateHeader",
                           "Unsupported version " << version);
    return H264Payload::kResultVersion;
  }
  // Unsigned: a payload size of 2^31 or more is a huge payload, not a short one.
  uint32_t payloadSize = H264Payload::ReadU32(data, offsetof(H264StreamHeader, payloadSize));
  // The subtraction cannot wrap, since size is at least 36 by now. With 136 bytes given, a payload
  // size of 100 passes and 101 is truncated; extra bytes after the payload are accepted.
  if (checkTruncation && payloadSize > static_cast<uint32_t>(size) - kHeaderSize) {
    MOX_TRACE(kCategory, 0,
              "GetRawH264Stream() "
                  << "Truncated bit stream size " << size);
    return H264Payload::kResultStreamSize;
  }
  return Olm::kSuccess;
}

// Skips the truncation test, so the first 36 bytes of a payload are enough to learn its format. A
// null out turns the call into a plain check of the header.
Olm::Result Codec::GetHeaderInfo(H264HeaderInfo* out, const void* data, uint32_t size) {
  Olm::Result r = ValidateHeader(data, static_cast<int32_t>(size), false);
  if (Olm::ResultFailed(r)) return r;
  if (out) H264Payload::ReadHeaderInfo(out, data);
  return Olm::kSuccess;
}

// Does no checking of its own: data must already have passed ValidateHeader.
void Codec::GetHeaderSummary(H264HeaderInfo* out, const void* data) {
  H264Payload::ReadHeaderSummary(out, data);
}

Olm::Result GetRawH264Stream(const void** data, uint32_t* size) {
  if (data == nullptr || size == nullptr) return Olm::kResultFailure;
  // Both arguments are written only after this succeeds, so a failed call leaves the caller's
  // pointer and size unchanged.
  Olm::Result r = Codec::ValidateHeader(*data, static_cast<int32_t>(*size), true);
  if (Olm::ResultFailed(r)) return r;
  // Read before the pointer moves past the header. The length comes from the header rather than
  // from the input size, so 136 bytes holding an 80-byte payload yield 80.
  uint32_t payloadSize = H264Payload::ReadU32(*data, offsetof(H264StreamHeader, payloadSize));
  *data = static_cast<const uint8_t*>(*data) + kHeaderSize;
  *size = payloadSize;
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Encoding

Codec::~Codec() {
  // Drops an encode that was never finished without writing a size into the caller's header.
  ReleaseEncoder();
  if (mDecoderStream) mDecoderStream->destroy(mDecoderStream);
}

void Codec::ReleaseEncoder() {
  // The encoder goes before the stream because Init gave it that stream to write to. Clearing both
  // pointers makes a repeated call harmless and makes the frame calls fail instead of using freed
  // objects.
  if (mEncoder) {
    gEncoder.Free(mEncoder);
    mEncoder = nullptr;
  }
  if (mOutputStream) {
    mOutputStream->destroy(mOutputStream);
    mOutputStream = nullptr;
  }
}

Olm::Result Codec::EncodeStart(uint8_t* output, uint32_t capacity,
                               const H264EncoderSettings* settings) {
  // An encode still open on this object is abandoned, so EncodeStart can be called again without
  // EncodeFinish.
  ReleaseEncoder();
  mStartTick = moxcore::utility::HighPrecisionTime::GetTickCount();
  mOutput = output;
  mCapacity = output ? capacity : 0;
  // Stays null until the header is written, so EncodeFinish after an early failure returns 0 and
  // does not touch the buffer.
  mHeader = nullptr;
  if (output && capacity) std::memset(output, 0, capacity);
  if (output == nullptr || capacity < kHeaderSize) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart", "Invalid buffer size " << capacity);
    return H264Payload::kResultStreamSize;
  }
  if (settings == nullptr) return Olm::kResultFailure;
  const H264EncoderSettings& s = *settings;
  // The standard branch below does an integer division by the frame rate, so zero must be stopped
  // here even if ValidateEncoderSettings was not run.
  if (s.frameRate <= 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart",
                           "Frame rate out of range " << s.frameRate);
    return H264Payload::kResultSettings;
  }
  Olm::Result loaded = LoadEncoder();
  if (Olm::ResultFailed(loaded)) return loaded;

  H264Payload::WriteHeader(output, s);
  mHeader = output;
  mWidth = static_cast<uint32_t>(s.width);
  mHeight = static_cast<uint32_t>(s.height);

  std::vector<uint8_t> block(kMcEncoderSettingsSize, 0);
  if (s.mode == 1) {
    if (s.width > 1280 || s.height > 720) {
      ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart",
                             "Invalid resolution " << s.width << "x" << s.height);
      return H264Payload::kResultResolution;
    }
    // Defaults fills the block first and the single settings are laid over it; in the other order
    // they would be lost.
    gEncoder.Defaults(block.data(), 2, 0);
    Set32(block, kMcSetLevel, 31);
    SetDouble(block, kMcSetFrameRate, static_cast<double>(s.frameRate));
    Set32(block, kMcSetEngine116, 0xFFFFFFFFu);
    Set32(block, kMcSetEngine120, 0xFFFFFFFFu);
    Set32(block, kMcSetWidth, static_cast<uint32_t>(s.width));
    Set32(block, kMcSetHeight, static_cast<uint32_t>(s.height));
    Set32(block, kMcSetEngine4120, 0);
    Set32(block, kMcSetGOPSize, static_cast<uint32_t>(s.gopSize));
    gEncoder.Performance(block.data(), 0, 9, 0);
  } else {
    gEncoder.Defaults(block.data(), 2, 0);
    // In this branch the performance preset comes before the single settings, so the values below
    // have the last word. The iPad branch calls it after them.
    gEncoder.Performance(block.data(), 0, 9, 0);
    if (s.bitRate != 0) {
      Set32(block, kMcSetRateControl, 2);
      // The buffer is 0.8 times the bit rate: 10000000 gives 8000000.
      Set32(block, kMcSetVBVBuffer, static_cast<uint32_t>(static_cast<int32_t>(0.8 * s.bitRate)));
      Set32(block, kMcSetMaxBitRate, static_cast<uint32_t>(s.bitRate));
      Set32(block, kMcSetBitRate, static_cast<uint32_t>(s.bitRate));
    } else {
      // One quantiser serves I, P and B pictures. Quality 75 gives 25 * 51 / 100 = 12 in integer
      // arithmetic. Quality must be within 0 to 100 for the result to stay within 0 to 51.
      uint32_t qp = static_cast<uint32_t>(H264Payload::QualityToQP(s.quality));
      Set32(block, kMcSetRateControl, 1);
      Set32(block, kMcSetQPB, qp);
      Set32(block, kMcSetQPI, qp);
      Set32(block, kMcSetQPP, qp);
      Set32(block, kMcSetVBVBuffer, 0);
      Set32(block, kMcSetMaxBitRate, 0);
    }
    Set32(block, kMcSetEngine132, 1);
    Set32(block, kMcSetEngine124, 0);
    // Copies the bit rate already in the block. In the quality branch that field was not written
    // here, so the value left by the defaults and the preset is used.
    Set32(block, kMcSetEngine128, static_cast<uint32_t>(Get32(block, kMcSetBitRate)));
    SetDouble(block, kMcSetFrameRate, static_cast<double>(s.frameRate));
    Set32(block, kMcSetEngine116,
          static_cast<uint32_t>(Get32(block, kMcSetEngine120) / s.frameRate));
    // Any non-zero field order turns interlaced coding on; the order itself is stored further
    // down, and only for 1 and 2.
    Set32(block, kMcSetInterlace, s.fieldOrder != 0 ? 1 : 0);
    if (Get32(block, kMcSetInterlace) != 0) Set32(block, kMcSetEngine2216, 1);
    Set32(block, kMcSetWidth, static_cast<uint32_t>(s.width));
    Set32(block, kMcSetHeight, static_cast<uint32_t>(s.height));
    Set32(block, kMcSetEngine4120, 1);
    Set32(block, kMcSetGOPSize, static_cast<uint32_t>(s.gopSize));
    Set32(block, kMcSetEngine5524, 0);
    Set32(block, kMcSetEngine5528, 0);
    Set32(block, kMcSetEngine2836, 1);
    // 1280x720 has 921600 pixels and keeps the value; 1920x1080 has 2073600 and gets half of it.
    if (static_cast<int64_t>(s.width) * s.height > 1000000)
      Set32(block, kMcSetEngine44, Get32(block, kMcSetEngine44) / 2);
    // Holds for each quality-based encode, and for bit rates above 5000000: 5000000 gives a buffer
    // of exactly 4000000 and does not count, while 6000000 gives 4800000 and does.
    if (Get32(block, kMcSetRateControl) == 1 || Get32(block, kMcSetVBVBuffer) > 4000000)
      Set32(block, kMcSetEngine92, 0);
    // The block has no field order of its own; our encoder reads it here.
    if (s.fieldOrder == 1 || s.fieldOrder == 2) Set32(block, kMcSetFieldOrder, s.fieldOrder);
  }

  // Only a return of 1 is treated as failure; other values let the encode go on. The check runs
  // before New, so nothing has to be released here.
  if (gEncoder.ChkSettings(ResourceCallback, block.data(), 3, nullptr) == 1) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart",
                           "g_h264OutVideoChkSettings() Failed! " << 1);
    return H264Payload::kResultSettings;
  }
  mEncoder = gEncoder.New(ResourceCallback, block.data(), 0, static_cast<int32_t>(0xFFFFFFFFu), 0,
                          s.gopSize);
  if (mEncoder == nullptr) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart", "g_h264OutVideoNew() Failed! ");
    return Olm::kResultFailure;
  }
  // The encoder writes straight into the caller's buffer behind the header, which saves a copy at
  // the end. The subtraction cannot wrap because the capacity was checked to be at least 36.
  mOutputStream = open_mem_buf_write(output + kHeaderSize, capacity - kHeaderSize);
  if (mOutputStream == nullptr) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart", "open_mem_buf_write() Failed!");
    ReleaseEncoder();
    return Olm::kResultFailure;
  }
  uint8_t extra[128] = {};
  int32_t r = gEncoder.Init(mEncoder, mOutputStream, 0, extra);
  // Leaving a half-initialised encoder in place would let the frame calls use it, so both objects
  // are released.
  if (r != 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeStart",
                           "g_h264OutVideoInit() Failed! " << r);
    ReleaseEncoder();
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}

// Packs three planes with their own strides into one contiguous I420 picture, the form PutFrame
// gets here. Each source row must hold at least the width in bytes for luma and half the width for
// chroma.
Olm::Result Codec::EncodeFrame420(uint8_t* const planes[3], const uint32_t strides[3]) {
  if (mEncoder == nullptr || planes == nullptr || strides == nullptr || !planes[0] || !planes[1] ||
      !planes[2])
    return Olm::kResultFailure;
  const size_t w = mWidth, h = mHeight;
  // The buffer is replaced only when the picture size changes, as after a restart with other
  // settings. If allocation fails the stored size becomes 0, so the next frame tries again.
  if (mFrameSize != (h + h / 2) * w) {
    mFrame.reset(new (std::nothrow) uint8_t[(h + h / 2) * w]);
    mFrameSize = mFrame ? (h + h / 2) * w : 0;
    if (!mFrame) return Olm::kResultOutOfMemory;
  }
  uint8_t* y = mFrame.get();
  for (size_t r = 0; r < h; ++r) std::memcpy(y + r * w, planes[0] + r * strides[0], w);
  // Cb follows luma and Cr follows Cb. At 1920x1080 luma takes 2073600 bytes, Cb starts there, Cr
  // starts at 2592000 and the picture ends at 3110400.
  uint8_t* cb = y + w * h;
  uint8_t* cr = cb + (w / 2) * (h / 2);
  for (size_t r = 0; r < h / 2; ++r) {
    std::memcpy(cb + (r * w) / 2, planes[1] + r * strides[1], w / 2);
    std::memcpy(cr + (r * w) / 2, planes[2] + r * strides[2], w / 2);
  }
  uint8_t extra[128] = {};
  int32_t r = gEncoder.PutFrame(mEncoder, y, static_cast<int32_t>(w), static_cast<int32_t>(w),
                                static_cast<int32_t>(h), kMcFourCC_I420, 0, extra);
  return r != 0 ? Olm::kResultFailure : Olm::kSuccess;
}

// UYVY is a single packed plane and PutFrame takes a stride, so the caller's memory is passed on
// without a copy. A row has two bytes per pixel, so 1920 pixels need a stride of at least 3840.
Olm::Result Codec::EncodeFrameUYVY(uint8_t* data, uint32_t stride) {
  if (mEncoder == nullptr || data == nullptr) return Olm::kResultFailure;
  uint8_t extra[128] = {};
  int32_t r =
      gEncoder.PutFrame(mEncoder, data, static_cast<int32_t>(stride), static_cast<int32_t>(mWidth),
                        static_cast<int32_t>(mHeight), kMcFourCC_UYVY, 0, extra);
  return r != 0 ? Olm::kResultFailure : Olm::kSuccess;
}

uint32_t Codec::EncodeFinish() {
  if (mEncoder == nullptr || mOutputStream == nullptr || mHeader == nullptr) {
    ReleaseEncoder();
    return 0;
  }
  // The encoder is ended before the length is read, so that what it writes while finishing is
  // counted.
  int32_t done = gEncoder.Done(mEncoder, 0);
  gEncoder.Free(mEncoder);
  mEncoder = nullptr;

  // Overflow state and length are read here because the stream no longer exists a few lines on.
  const bool overflowed = MemoryStreamOverflowed(mOutputStream);
  uint32_t payloadSize = MemoryStreamWritten(mOutputStream);
  mOutputStream->done(mOutputStream, 0);
  mOutputStream->destroy(mOutputStream);
  mOutputStream = nullptr;
  // A stream that lost bytes is no payload: the header keeps size 0.
  if (overflowed || done != 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::EncodeFinish",
                           "Stream does not fit the buffer of " << mCapacity);
    return 0;
  }
  WritePayloadSize(mHeader, payloadSize);

  // The settings record is not kept after EncodeStart, so the container choice is read back from
  // the header in the output buffer. The caller must not alter that header in between.
  const uint16_t containerType =
      H264Payload::ReadU16(mHeader, offsetof(H264StreamHeader, containerType));
  if (containerType == 0) {
    MOX_TRACE(kCategory, 5, "Encoder time " << MillisecondsSince(mStartTick));
    return payloadSize + kHeaderSize;
  }

  // Computed in 64 bits so the sum cannot wrap. A payload of 1000000 bytes needs 1008192, so the
  // caller's buffer must hold at least 1008228 with the header, even if the finished file turns
  // out smaller.
  uint64_t n = static_cast<uint64_t>(payloadSize) + kMuxReserve;
  if (n > mCapacity - kHeaderSize) return 0;
  // The raw stream lies exactly where the MP4 file has to end up, so the muxer writes to separate
  // memory and the result is copied over afterwards.
  std::vector<uint8_t> scratch;
  try {
    scratch.resize(n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  uint32_t mp4Size = static_cast<uint32_t>(n);
  if (Olm::ResultFailed(MP4Mux(mHeader + kHeaderSize, payloadSize, scratch.data(), &mp4Size)))
    return 0;
  // This fits because the file is limited to n bytes, and n was checked against the space behind
  // the header.
  std::memcpy(mHeader + kHeaderSize, scratch.data(), mp4Size);
  // Replaces the raw stream length: for an MP4 payload the size field counts the whole file.
  WritePayloadSize(mHeader, mp4Size);
  MOX_TRACE(kCategory, 5, "Encoder time " << MillisecondsSince(mStartTick));
  return mp4Size + kHeaderSize;
}

// Connects two memory streams to a muxer, one to read from and one to write to, and runs it once.
// The size argument is changed only on success.
Olm::Result Codec::MP4Mux(const uint8_t* stream, uint32_t size, uint8_t* output,
                          uint32_t* capacityInSizeOut) {
  if (Olm::ResultFailed(LoadMuxer())) return Olm::kResultFailure;
  if (capacityInSizeOut == nullptr) return Olm::kResultFailure;
  McStream* in = open_mem_buf_read(stream, size);
  if (in == nullptr) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::MP4Mux", "open_mem_buf_read() Failed!");
    return Olm::kResultFailure;
  }
  McStream* out = open_mem_buf_write(output, *capacityInSizeOut);
  if (out == nullptr) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::MP4Mux", "open_mem_buf_write() Failed!");
    in->destroy(in);
    return Olm::kResultFailure;
  }
  // Shared clean-up for failures while the muxer is still alive or was not created. The muxer is
  // freed before the streams, since it may have been given both.
  auto fail = [&](McMuxer muxer, const char* text) {
    if (muxer) gMuxer.Free(muxer);
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::MP4Mux", text);
    in->destroy(in);
    out->destroy(out);
    return Olm::kResultFailure;
  };
  McMuxSettings settings{};
  gMuxer.Defaults(&settings, 0);
  McMuxer muxer = gMuxer.New(ResourceCallback, &settings);
  if (muxer == nullptr) return fail(nullptr, "g_mp4MuxNew() Failed!");
  // The output is attached first, then the input, and only then does Mux run.
  if (gMuxer.InitFileBS(muxer, 0, out) != 0) return fail(muxer, "g_mp4MuxInitFileBS() Failed!");
  if (gMuxer.AddFileBS(muxer, 0, in) != 0) return fail(muxer, "g_mp4MuxAddFileBS() Failed!");
  if (gMuxer.Mux(muxer) != 0) return fail(muxer, "g_mp4Mux() Failed!");
  int32_t r = gMuxer.Done(muxer, 0);
  gMuxer.Free(muxer);
  // The muxer is already freed here, so this path releases only the streams; going through fail
  // would free it twice. Overflow is tested as well, because a file with lost bytes must not be
  // reported as complete.
  if (r != 0 || MemoryStreamOverflowed(out)) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::MP4Mux", "g_mp4MuxDone() Failed! " << r);
    in->destroy(in);
    out->destroy(out);
    return Olm::kResultFailure;
  }
  out->done(out, 0);
  *capacityInSizeOut = MemoryStreamWritten(out);
  out->destroy(out);
  in->destroy(in);
  return Olm::kSuccess;
}

// ---------------------------------------------------------------------------
// Decoding

Olm::Result Codec::DecodeStart(const uint8_t* payload, uint32_t size) {
  if (mDecoderStream) {
    mDecoderStream->destroy(mDecoderStream);
    mDecoderStream = nullptr;
  }
  mStartTick = moxcore::utility::HighPrecisionTime::GetTickCount();
  // The truncation test matters here: the length read from the header later limits how far the
  // cursor walks through the payload.
  Olm::Result r = ValidateHeader(payload, static_cast<int32_t>(size), true);
  if (Olm::ResultFailed(r)) return r;
  // Kept beyond this call, because DecodeFrame420 and TakePicture read the picture size from it.
  mPayload = payload;
  const int16_t containerType = static_cast<int16_t>(
      H264Payload::ReadU16(payload, offsetof(H264StreamHeader, containerType)));
  // Only raw streams are decoded, so a payload that EncodeFinish wrapped as MP4 is refused here,
  // before the decoder library is loaded.
  if (containerType != 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::DecodeStart",
                           "Unsupported container type " << containerType);
    return H264Payload::kResultContainer;
  }
  Olm::Result loaded = LoadDecoder();
  if (Olm::ResultFailed(loaded)) return loaded;
  mDecoderStream = gDecoder.OpenStream(ResourceCallback, 0, 0);
  if (mDecoderStream == nullptr) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::DecodeStart",
                           "g_h264InVideoStreamOpenEx() Failed!");
    return Olm::kResultFailure;
  }
  mReadCursor = payload + kHeaderSize;
  mRemaining = H264Payload::ReadU32(payload, offsetof(H264StreamHeader, payloadSize));
  static constexpr uint32_t kControls[][2] = {
      {0, 0x10000}, {16, 0x10002}, {1, 0x101B7}, {4, 0x101B5}, {1, 0x10085},
      {0, 0x1008D}, {0, 0x1008A},  {0, 0x10089}, {0, 0x101B3}, {0, 0x10001}};
  // The pairs are sent in table order before the first stream byte is fed, and their return values
  // are not looked at.
  for (const auto& c : kControls) mDecoderStream->auxInfo(mDecoderStream, c[0], c[1], nullptr, 0);
  return Olm::kSuccess;
}

// Copies the decoder's current picture to the destination that DecodeFrame420 stored. It returns
// false and copies nothing if the picture is unavailable, not YV12, of the wrong size or without
// usable planes.
bool Codec::TakePicture() {
  McStream* d = mDecoderStream;
  McPictureInfo info{};
  if (d->auxInfo(d, 0, kMcDecPictureInfo, &info, sizeof info) != 0) return false;
  McFrame frame{};
  frame.fourCC = 0;
  if (d->auxInfo(d, 0, kMcDecFrame, &frame, sizeof frame) != 0 || frame.fourCC != kMcFourCC_YV12)
    return false;
  const uint32_t w = H264Payload::ReadU32(mPayload, offsetof(H264StreamHeader, width));
  const uint32_t h = H264Payload::ReadU32(mPayload, offsetof(H264StreamHeader, height));
  // The destination was sized by the header: a picture of another size would
  // not fit it.
  if (frame.width != w || frame.height != h) {
    // Lets DecodeFrame420 tell a picture of the wrong size from no picture at all and return the
    // matching result.
    mPictureRefused = true;
    return false;
  }
  if (!frame.planes[0] || !frame.planes[1] || !frame.planes[2] || frame.strides[0] < w ||
      frame.strides[1] < w / 2 || frame.strides[2] < w / 2)
    return false;
  for (uint32_t r = 0; r < h; ++r)
    std::memcpy(mDestPlanes[0] + static_cast<size_t>(r) * mDestStrides[0],
                frame.planes[0] + static_cast<size_t>(r) * frame.strides[0], w);
  // YV12 stores Cr before Cb while the destination expects Cb first, so planes 1 and 2 are
  // crossed. Copying them straight would swap blue and red.
  for (uint32_t r = 0; r < h / 2; ++r) {
    std::memcpy(mDestPlanes[1] + static_cast<size_t>(r) * mDestStrides[1],
                frame.planes[2] + static_cast<size_t>(r) * frame.strides[2], w / 2);
    std::memcpy(mDestPlanes[2] + static_cast<size_t>(r) * mDestStrides[2],
                frame.planes[1] + static_cast<size_t>(r) * frame.strides[1], w / 2);
  }
  mPictureTaken = true;
  return true;
}

// Returns true when the decoder offered a picture, even if TakePicture turned it down. Callers
// therefore look at mPictureTaken for success and use this result only as a sign of progress.
bool Codec::PollForPicture() {
  McStream* d = mDecoderStream;
  for (int i = 0; i < kMaxPolls; ++i) {
    uint32_t status = d->auxInfo(d, 0, kMcDecStatus, nullptr, 0);
    if ((status & kMcDecStatusPictureMask) != 0 && (status & kMcDecStatusPictureReady) != 0) {
      TakePicture();
      return true;
    }
    // Zero means there is nothing to report, so polling ends; any other status without a ready
    // picture is asked again, up to the limit.
    if (status == 0) break;
  }
  return false;
}

Olm::Result Codec::DecodeFrame420(uint8_t* const planes[3], const uint32_t strides[3],
                                  uint32_t width, uint32_t height) {
  if (mDecoderStream == nullptr || mPayload == nullptr || planes == nullptr || strides == nullptr)
    return Olm::kResultFailure;
  // The destination must match the header exactly, because TakePicture copies by the header's size
  // and knows the destination only by pointers and strides.
  if (width != H264Payload::ReadU32(mPayload, offsetof(H264StreamHeader, width)) ||
      height != H264Payload::ReadU32(mPayload, offsetof(H264StreamHeader, height))) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::DecodeFrame420",
                           "Resolution change not supported");
    return H264Payload::kResultResolutionChange;
  }
  if (!planes[0] || !planes[1] || !planes[2]) return Olm::kResultFailure;
  // Both flags describe this call alone; a refusal left over from an earlier picture would
  // otherwise give the wrong error.
  mPictureTaken = false;
  mPictureRefused = false;
  // Stored in the object because TakePicture is reached through PollForPicture and neither takes
  // arguments.
  for (int i = 0; i < 3; ++i) {
    mDestPlanes[i] = planes[i];
    mDestStrides[i] = strides[i];
  }
  McStream* d = mDecoderStream;
  int idle = 0;
  // Stops as soon as one picture is taken. The cursor and the remaining count live in the object,
  // so the next call goes on where this one stopped.
  while (mRemaining > 0 && !mPictureTaken) {
    uint32_t piece = std::min(mRemaining, kFeedPiece);
    // The reported count is capped at what was offered, so a wrong answer from the library cannot
    // push the cursor past the end or wrap the remaining count.
    uint32_t taken = std::min(d->copyBytes(d, mReadCursor, piece), piece);
    mReadCursor += taken;
    mRemaining -= taken;
    bool offered = PollForPicture();
    // A decoder that takes nothing and offers nothing makes no progress: what it
    // holds comes out in the flush. One busy offering pictures we refuse is bounded too.
    if (taken != 0)
      idle = 0;
    else if (!offered || ++idle > kMaxPolls)
      break;
  }
  // Reached when the input ran out or the decoder stalled. An empty copyBytes call asks it to give
  // up pictures it still holds, and the poll comes before the exit test so a last picture is not
  // missed. Once the input is used up, later calls get their pictures here.
  for (int i = 0; i < kMaxFlushCalls && !mPictureTaken; ++i) {
    uint32_t more = d->copyBytes(d, nullptr, 0);
    PollForPicture();
    if (more == 0) break;
  }
  if (!mPictureTaken) {
    // A refused picture is reported as a resolution change only if no fitting one came in the same
    // call.
    if (mPictureRefused) {
      ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::DecodeFrame420",
                             "Resolution change not supported");
      return H264Payload::kResultResolutionChange;
    }
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Codec::DecodeFrame420",
                           "No frame was decoded from bit stream");
    return Olm::kResultFailure;
  }
  return Olm::kSuccess;
}

// Succeeds even if no decoder is open, so it can follow a failed DecodeStart or be called twice.
// With the stream pointer cleared, DecodeFrame420 fails until the next DecodeStart.
Olm::Result Codec::DecodeFinish() {
  if (mDecoderStream) {
    mDecoderStream->destroy(mDecoderStream);
    mDecoderStream = nullptr;
  }
  MOX_TRACE(kCategory, 5, "Decoder time " << MillisecondsSince(mStartTick));
  return Olm::kSuccess;
}

}  // namespace MainConceptH264Codec
