#pragma once
// What the H.264 engine and our three codec libraries (encoder, decoder, MP4
// multiplexer) must agree on. The libraries are loaded at run time by name, so
// this header is the whole contract: record layouts, settings positions, control
// ids and status bits. C linkage keeps the entry names plain for dlsym.
#include <cstddef>
#include <cstdint>

#define MC_API __attribute__((visibility("default")))

extern "C" {

// ---------------------------------------------------------------------------
// Stream record. Whoever creates a stream fills the slots; whoever uses it only
// calls them. Slots in order:
//   0 freeSpace()              bytes still free
//   1 request(n)               pointer to n writable (or readable) bytes, or null
//   2 confirm(n)               n bytes requested before are now used; returns n
//   3 copyBytes(p, n)          write (or, for a decoder, feed) n bytes; returns
//                              the count taken
//   4 freeSpace2()             as slot 0
//   5 auxInfo(v, id, p, size)  requests and controls by id (below)
//   6 unused                   null
//   7 done(abort)              finish the stream
//   8 destroy()                finish (done(0)) and free the record
// Then four words left zero and the creator's state pointer.
struct McStream;
typedef uint32_t (*McStreamFreeSpace)(McStream*);
typedef uint8_t* (*McStreamRequest)(McStream*, uint32_t n);
typedef uint32_t (*McStreamConfirm)(McStream*, uint32_t n);
typedef uint32_t (*McStreamCopyBytes)(McStream*, const uint8_t* p, uint32_t n);
typedef uint32_t (*McStreamAuxInfo)(McStream*, uint32_t value, uint32_t id, void* info,
                                    uint32_t infoSize);
typedef void (*McStreamDone)(McStream*, int32_t abort);
typedef void (*McStreamDestroy)(McStream*);

struct McStream {
  McStreamFreeSpace freeSpace;
  McStreamRequest request;
  McStreamConfirm confirm;
  McStreamCopyBytes copyBytes;
  McStreamFreeSpace freeSpace2;
  McStreamAuxInfo auxInfo;
  void* unused;
  McStreamDone done;
  McStreamDestroy destroy;
  uint32_t reserved[4];
  void* state;
};

// auxInfo ids answered by a writing stream.
enum : uint32_t {
  kMcAuxPatch = 0xC0011,      // info: McPatch (20 significant bytes): overwrite bytes at finish
  kMcAuxRelocate = 0xC0020,   // info: McRelocation: move a trailing block forward at finish
  kMcAuxPosition = 0xF0010,   // info: u32 (size 4) or u64 (size 8) receives the position
  kMcAuxWritten = 0x1000008,  // info: u32 or u64 receives the bytes written (a reader's size)
};

#pragma pack(push, 4)
struct McPatch {
  uint64_t offset;
  const uint8_t* bytes;
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(McPatch) == 20, "a patch request carries 20 bytes");

struct McRelocationBlock {
  uint64_t offset;
  uint64_t size;
  uint64_t reserved;
};
// Entry 0 the leading block, entry 1 the trailing block to move in front of
// entry 2, the block in between.
struct McRelocation {
  McRelocationBlock blocks[3];
};
static_assert(sizeof(McRelocation) == 72, "a relocation record is 72 bytes");

// The one callback every creating function takes; it may answer any named
// request (allocators, progress) with null, and our libraries never need more.
typedef void* (*McResourceCallback)(const char* name);

// ---------------------------------------------------------------------------
// Encoder settings block: 12,220 bytes of 32-bit words at the byte positions
// below. h264OutVideoDefaults fills every position we give a meaning; writers
// may set others, which the encoder ignores.
enum : uint32_t { kMcEncoderSettingsSize = 12220 };

enum McEncoderSetting : uint32_t {
  kMcSetProfile = 0,     // 0 the encoder's choice, 66 baseline, 77 main, 100 high
  kMcSetLevel = 4,       // level x 10 (31 = 3.1), 0 the encoder's choice. A level of
                         // 3.1 or below also caps the profile at main: that is the
                         // mobile-player mode (iPad).
  kMcSetGOPSize = 8,     // frames between IDR pictures (0 or below: one IDR only)
  kMcSetBFrames = 12,    // B pictures between references
  kMcSetInterlace = 20,  // 1 interlaced (coded as MBAFF)
  kMcSetWidth = 24,
  kMcSetHeight = 28,
  kMcSetFrameRate = 32,  // 64-bit float, frames per second
  kMcSetQPI = 60,        // constant-QP mode: QP of I, P and B pictures
  kMcSetQPP = 64,
  kMcSetQPB = 68,
  kMcSetRateControl = 72,  // 1 constant QP, 2 average bit rate with VBV
  kMcSetBitRate = 76,      // average bits per second
  kMcSetVBVBuffer = 80,    // VBV buffer in bits (0: one second of the maximum rate)
  kMcSetMaxBitRate = 84,   // VBV maximum bits per second (0: no VBV)
  kMcSetSpeed = 136,       // speed level of h264OutVideoPerformance, 0 (slowest) to 15;
                           // 9, the engine's, is a "veryfast" trade-off
  // Positions the engine writes with meanings of a richer encoder; ours
  // ignores them, so they are named by position only. 116 receives the value
  // at 120 divided by the frame rate, 128 a copy of the bit rate, 44 is halved
  // for pictures above one megapixel and 2216 follows the interlace flag.
  kMcSetEngine44 = 44,
  kMcSetEngine92 = 92,
  kMcSetEngine116 = 116,
  kMcSetEngine120 = 120,
  kMcSetEngine124 = 124,
  kMcSetEngine128 = 128,
  kMcSetEngine132 = 132,
  kMcSetEngine2216 = 2216,
  kMcSetEngine2836 = 2836,
  kMcSetEngine4120 = 4120,
  kMcSetEngine5524 = 5524,
  kMcSetEngine5528 = 5528,
  // Field order of an interlaced encode, in the frame layer's field types: 1 upper
  // (top) field first, 2 lower (bottom) field first. The engine adds it: the
  // block has no field order of its own.
  kMcSetFieldOrder = 12216,
};

// Speed levels of h264OutVideoPerformance: 0 slowest to 15 fastest; 9 is what
// the engine asks for. Without a rate field set (the mobile-player mode sets
// none), h264OutVideoDefaults leaves an average 5 Mbit/s within a 5 Mbit/s VBV.
enum : int32_t { kMcPerformanceLevels = 16 };

enum : uint32_t {
  kMcFourCC_I420 = 0x30323449,
  kMcFourCC_UYVY = 0x59565955,
  kMcFourCC_YV12 = 0x32315659,
};

// ---------------------------------------------------------------------------
// Decoder controls and requests (auxInfo of the decoder stream). Controls
// carry their value in the value argument; our decoder accepts every control
// and needs none (the engine's set of ten is answered 0 and ignored).
enum : uint32_t {
  kMcDecReset = 0x10000,
  kMcDecStart = 0x10001,
  kMcDecPictureInfo = 0x10004,  // info: McPictureInfo (44 bytes)
  kMcDecFrame = 0x10007,        // info: McFrame (88 bytes); the waiting picture
  kMcDecStatus = 0x10010,       // answers the status word
};

// Status word bits.
enum : uint32_t {
  kMcDecStatusPictureMask = 0x700000,
  kMcDecStatusPictureReady = 0x400000,  // bit 22: a decoded picture is waiting
};

struct McPictureInfo {
  uint32_t width;
  uint32_t height;
  uint32_t parNumerator;
  uint32_t parDenominator;
  uint32_t frameRateNumerator;
  uint32_t frameRateDenominator;
  uint32_t interlaced;     // 1 when the picture was coded as two fields
  uint32_t topFieldFirst;  // 1 top field first
  uint32_t pictureType;    // 1 I, 2 P, 3 B
  uint32_t keyFrame;
  uint32_t reserved;
};
static_assert(sizeof(McPictureInfo) == 44, "picture info is 44 bytes");

struct McFrame {
  uint32_t width;
  uint32_t height;
  uint32_t fourCC;  // 0 on entry; YV12 when a picture was given
  uint32_t reserved0;
  uint8_t* planes[3];  // YV12 order: Y, Cr, Cb
  uint8_t* reserved1;
  uint32_t strides[3];
  uint32_t reserved2[7];
};
static_assert(offsetof(McFrame, planes) == 16 && offsetof(McFrame, strides) == 48 &&
                  sizeof(McFrame) == 88,
              "frame record layout");

// ---------------------------------------------------------------------------
// MP4 multiplexer settings.
struct McMuxSettings {
  uint32_t faststart;  // 1: index (moov) before the media data
  uint32_t reserved[31];
};

// ---------------------------------------------------------------------------
// Entry points. Every function answering int32_t answers 0 on success.
typedef void* McEncoder;
typedef void* McMuxer;

MC_API int32_t h264OutVideoDefaults(void* settings, int32_t preset, int32_t videoType);
MC_API int32_t h264OutVideoPerformance(void* settings, int32_t mode, int32_t level,
                                       int32_t reserved);
// 1 when the encoder cannot take the settings, 0 when it can.
MC_API int32_t h264OutVideoChkSettings(McResourceCallback, const void* settings, uint32_t options,
                                       void* app);
MC_API McEncoder h264OutVideoNew(McResourceCallback, const void* settings, uint32_t options,
                                 int32_t cpuCount, int32_t frame0, int32_t frameCount);
MC_API int32_t h264OutVideoInit(McEncoder, McStream* out, int32_t options, void* extra128);
MC_API int32_t h264OutVideoPutFrame(McEncoder, const uint8_t* data, int32_t stride, int32_t width,
                                    int32_t height, uint32_t fourCC, uint32_t options,
                                    void* extra128);
MC_API int32_t h264OutVideoDone(McEncoder, int32_t abort);
MC_API void h264OutVideoFree(McEncoder);
// Copies the Annex B parameter sets (SPS, PPS) into out; *size in: capacity, out: length.
MC_API int32_t h264OutVideoGetParSets(McEncoder, uint8_t* out, uint32_t* size);

MC_API McStream* open_h264in_Video_stream_ex(McResourceCallback, int32_t reserved1,
                                             int32_t reserved2);

MC_API int32_t mp4MuxDefaults(McMuxSettings*, int32_t preset);
MC_API McMuxer mp4MuxNew(McResourceCallback, const McMuxSettings*);
MC_API int32_t mp4MuxInitFile(McMuxer, const char* path);
MC_API int32_t mp4MuxInitFileBS(McMuxer, int32_t reserved, McStream* out);
MC_API int32_t mp4MuxAddFileBS(McMuxer, int32_t reserved, McStream* in);
MC_API int32_t mp4Mux(McMuxer);
MC_API int32_t mp4MuxDone(McMuxer, int32_t abort);
MC_API void mp4MuxFree(McMuxer);

// Threads of decoders opened from now on (0: as many as processors). Our own
// addition: benchmarks and fuzzing pin it.
MC_API void mcDecoderSetDefaultThreads(int32_t threads);

}  // extern "C"
