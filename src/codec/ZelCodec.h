/*
 * Defines the public face of the codecs: three abstract interfaces for video frames, groups of
 * pictures and audio blocks, the plain records they exchange, and the factories that create them.
 * A caller lets a factory pick a codec from a compressed buffer or from GOP settings, or asks for
 * one class directly, and then works through the interface alone. Objects are handed out as
 * InterfaceRef references. The records hold values and fixed arrays rather than pointers to other
 * data, and the quality functions bring different codecs onto one level scale.
 */
#pragma once
#include <cstdint>

#include "Export.h"
#include "codec/ZelCodecResults.h"
#include "kw/VideoFrame.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"

namespace DCTCodec {
// A forward declaration is enough, because the interface below only passes a pointer to it.
class t_callback;
}

namespace ZelCodec {

// Filled by FillCodecInfo, which cuts texts to the array sizes and terminates them, so name and
// description hold at most 63 characters.
struct CodecInfo {
  moxcore::utility::Guid codecId;
  char name[64];
  char description[64];
  // Exactly the 21 characters of kCodecBuildDate and its terminator. A longer date text would be
  // cut without an error.
  char buildDate[22];
};

// The same text for every codec of this build.
inline constexpr char kCodecBuildDate[] = "Jun 26 2013- 19:48:59";

struct QualityInfo {
  uint32_t level;  // 16 (best) to 64; 0 when the codec does not rate streams
  // Set by the codec class and not read from the stream in the audio codecs: 16 for MP3 and 0 for
  // PCM.
  uint32_t codecConstant;
};

struct VideoFrameCompressionSettings {
  // The bits combine: 5 asks for more chroma and applies the bitstream limit.
  uint32_t flags;  // bit 0 more chroma, bit 1 ignore alpha, bit 2 apply the bitstream limit
  uint32_t quality;
  uint32_t bitstreamLimit;
  uint32_t width;
  uint32_t height;
};

struct AudioBlockInfo {
  // PCM takes this from the payload header. MP3 payloads carry no total, so that codec reports the
  // size the caller passed in.
  uint32_t totalSize;
  // Together with channelCount this is the upper limit for a decompression request; asking for
  // more than either makes DecompressAudioBlock fail.
  uint32_t samplesPerChannel;
  uint32_t sampleRate;
  uint32_t channelCount;
};

struct AudioBlockCompressionSettings {
  uint32_t channelMode;  // 0 all channels, 1 at most two
};

struct GOPSettings {
  // Successful validation turns values other than 1 into 0. CreateVideoGOPCodec considers the
  // hardware codec only for 0.
  uint32_t mode;  // 0 default, 1 iPad
  int32_t frameRate;
  int32_t gopSize;
  int32_t bitRate;
  int32_t quality;
  int32_t width;
  int32_t height;
  // Only 1 and 2 are kept as they are; validation folds any other value to 0. The order also takes
  // part in choosing the pixel format that validation writes back.
  uint32_t fieldOrder;
  // Rewritten by a successful validation to a planar 4:2:0 format, so compare it again afterwards
  // rather than relying on the value passed in.
  moxmediatypes::PixelFormat pixelFormat;
  moxmediatypes::PixelAspectRatio pixelAspectRatio;
};

// Implemented by the uncompressed, DCT, JXR and JPEG codecs. The order of the virtual methods
// fixes the call table, so modules built against this header must be rebuilt when a method is
// added, removed or moved.
class ZELMEDIA_EXPORT IZelVideoFrameCodec : public Olm::OlmUnknown {
 public:
  virtual Olm::Result SetCallback(DCTCodec::t_callback* callback) = 0;
  virtual Olm::Result CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output,
                                         uint32_t* ioSize,
                                         const VideoFrameCompressionSettings* settings) = 0;
  virtual Olm::Result DecompressVideoFrameUpdate(uint32_t payloadBytes) = 0;
  virtual Olm::Result DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame,
                                           uint8_t* buffer, uint32_t size, bool partial) = 0;
  virtual Olm::Result RecompressVideoFrame(uint8_t* source, uint32_t sourceSize,
                                           uint8_t* destination, uint32_t* ioDestinationSize,
                                           uint32_t targetSize, uint32_t quality,
                                           uint8_t flags) = 0;
  virtual Olm::Result EstimateCompressionSettings(VideoFrameCompressionSettings* out,
                                                  uint32_t targetSize, int32_t width,
                                                  int32_t height, moxmediatypes::PixelFormat format,
                                                  int32_t lowestQuality,
                                                  int32_t highestQuality) = 0;
  virtual Olm::Result GetQualityInfo(const uint8_t* buffer, uint32_t size, QualityInfo* out) = 0;
  virtual Olm::Result GetCodecInfo(CodecInfo* out) = 0;
  virtual Olm::Result GetRawStream(uint8_t** ioBuffer, uint32_t* ioSize) = 0;
  static const Olm::InterfaceID& IID();
};

// Implemented by the mcH264 and nvH264 codecs. Compression and decompression are sequences of
// start, frame and finish calls on one object, which therefore keeps the stream's state in
// between.
class ZELMEDIA_EXPORT IZelVideoGOPCodec : public Olm::OlmUnknown {
 public:
  virtual Olm::Result ValidateSettings(GOPSettings* settings, bool adjust) = 0;
  // Takes the output buffer for the whole sequence: CompressFrame is given only a frame, and the
  // payload size comes out of CompressFinish. The buffer has to stay valid until then.
  virtual Olm::Result CompressStart(uint8_t* output, uint32_t capacity, const GOPSettings* settings,
                                    uint32_t* outDeviceIndex) = 0;
  virtual Olm::Result CompressFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame) = 0;
  virtual Olm::Result CompressFinish(uint32_t* outPayloadSize) = 0;
  virtual Olm::Result DecompressStart(const uint8_t* payload, uint32_t size, uint32_t* out1,
                                      uint32_t* out2, uint32_t* out3) = 0;
  virtual Olm::Result DecompressFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame) = 0;
  virtual Olm::Result DecompressFinish() = 0;
  virtual Olm::Result GetQualityInfo(const uint8_t* payload, uint32_t size, QualityInfo* out) = 0;
  virtual Olm::Result GetCodecInfo(CodecInfo* out) = 0;
  virtual Olm::Result MP4Mux(const uint8_t* payload, uint32_t size, uint8_t* output,
                             uint32_t* ioSize) = 0;
  virtual Olm::Result GetRawH264Stream(uint8_t** ioBuffer, uint32_t* ioSize) = 0;
  static const Olm::InterfaceID& IID();
};

// Implemented by the MP3 and PCM codecs. Each call handles one whole block, with samples held as
// one float array per channel.
class ZELMEDIA_EXPORT IZelAudioBlockCodec : public Olm::OlmUnknown {
 public:
  // ioSize carries the capacity of output in and the compressed size out. Both implementations
  // leave it unchanged on failure.
  virtual Olm::Result CompressAudioBlock(uint8_t* output, uint32_t* ioSize,
                                         const float* const* channels, uint32_t sampleRate,
                                         uint32_t samplesPerChannel, uint32_t channelCount,
                                         const AudioBlockCompressionSettings* settings) = 0;
  // channels must provide channelCount arrays with room for samplesPerChannel floats each. Both
  // counts may be smaller than those of the block but not larger.
  virtual Olm::Result DecompressAudioBlock(const uint8_t* payload, uint32_t size, float** channels,
                                           uint32_t samplesPerChannel, uint32_t channelCount) = 0;
  // Unsupported by the PCM codec, so callers need to handle that result. The size is signed here,
  // unlike in the video interfaces.
  virtual Olm::Result GetRawStream(uint8_t** ioBuffer, int32_t* ioSize) = 0;
  // Gives the counts needed to allocate the channel arrays before DecompressAudioBlock is called.
  virtual Olm::Result GetBlockInfo(const uint8_t* payload, uint32_t size, AudioBlockInfo* out) = 0;
  virtual Olm::Result GetQualityInfo(const uint8_t* payload, uint32_t size, QualityInfo* out) = 0;
  virtual Olm::Result GetCodecInfo(CodecInfo* out) = 0;
  static const Olm::InterfaceID& IID();
};

// Compression level of a DCT stream from its luma quality, and of an H.264
// stream from its quality value (integer division truncating toward zero).
ZELMEDIA_EXPORT uint32_t DCTLumaQualityToLevel(int32_t lumaQuality);
ZELMEDIA_EXPORT uint32_t H264QualityToLevel(int32_t value);

// Fills a CodecInfo; false for a null record.
bool FillCodecInfo(CodecInfo* out, const moxcore::utility::Guid& id, const char* name,
                   const char* description);

// Factories. The choosing ones look at the tag of a compressed buffer or at
// GOP settings; each per-class one hands out the only reference.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec(void* buffer,
                                                                             int size);
// Returns an empty reference for a null buffer, fewer than five bytes or an unknown tag, so check
// the result before use. The video frame factory above falls back to the uncompressed codec
// instead.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec(void* buffer,
                                                                             int size);
// Accepts null settings, which select the mcH264 codec. The settings only guide the choice and are
// not validated or stored here.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec(
    const GOPSettings* settings);
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_Uncompressed();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_DCT();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_JXR();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoFrameCodec> CreateVideoFrameCodec_JPEG();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec_MP3();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelAudioBlockCodec> CreateAudioBlockCodec_PCM();
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec_mcH264();
// Returns an empty reference when the hardware service is in its failed state.
ZELMEDIA_EXPORT Olm::InterfaceRef<IZelVideoGOPCodec> CreateVideoGOPCodec_nvH264();

// The hardware-encoder service.
ZELMEDIA_EXPORT int StartServiceW();
// Like StartServiceW, it passes on the service's own integer result rather than an Olm::Result.
ZELMEDIA_EXPORT int ShutdownService();

// Codec objects destroyed so far in this process (tests watch it move).
ZELMEDIA_EXPORT uint64_t GetDestroyedCodecCount();

}  // namespace ZelCodec
