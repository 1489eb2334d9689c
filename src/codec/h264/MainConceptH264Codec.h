#pragma once
#include <cstdint>
#include <memory>

#include "Export.h"
#include "codec/h264/H264StreamHeader.h"
#include "mcsdk/McSdk.h"
#include "olm/Result.h"

namespace MainConceptH264Codec {

// ValidateHeader with the truncation test; on success data moves to the H.264
// stream and size becomes its length.
ZELMEDIA_EXPORT Olm::Result GetRawH264Stream(const void** data, uint32_t* size);

// Encodes one GOP into a payload and decodes payloads back into frames, through
// the codec libraries loaded from the application folder. One object serves one
// encode or one decode, on one thread at a time.
class ZELMEDIA_EXPORT Codec {
 public:
  Codec() = default;
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Process-wide, once each; a failed load is tried again next time.
  static Olm::Result LoadEncoder();
  static Olm::Result LoadDecoder();
  static Olm::Result LoadMuxer();

  static Olm::Result ValidateEncoderSettings(H264EncoderSettings& settings, bool adjust);
  static Olm::Result ValidateHeader(const void* data, int32_t size, bool checkTruncation);
  static Olm::Result GetHeaderInfo(H264HeaderInfo* out, const void* data, uint32_t size);
  // The first eight fields of the info of a header already checked.
  static void GetHeaderSummary(H264HeaderInfo* out, const void* data);

  Olm::Result EncodeStart(uint8_t* output, uint32_t capacity, const H264EncoderSettings* settings);
  Olm::Result EncodeFrame420(uint8_t* const planes[3], const uint32_t strides[3]);
  Olm::Result EncodeFrameUYVY(uint8_t* data, uint32_t stride);
  // Size of the payload with its header; 0 when the stream did not fit or the
  // MP4 wrapping failed.
  uint32_t EncodeFinish();

  // Wraps an H.264 stream into an MP4 file; *size in: capacity, out: file size.
  static Olm::Result MP4Mux(const uint8_t* stream, uint32_t size, uint8_t* output,
                            uint32_t* capacityInSizeOut);

  Olm::Result DecodeStart(const uint8_t* payload, uint32_t size);
  Olm::Result DecodeFrame420(uint8_t* const planes[3], const uint32_t strides[3], uint32_t width,
                             uint32_t height);
  Olm::Result DecodeFinish();

 private:
  bool TakePicture();
  bool PollForPicture();
  void ReleaseEncoder();

  // Encoding.
  uint64_t mStartTick = 0;
  McEncoder mEncoder = nullptr;
  McStream* mOutputStream = nullptr;
  uint8_t* mOutput = nullptr;
  uint32_t mCapacity = 0;
  uint8_t* mHeader = nullptr;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  // The I420 picture handed to the encoder, kept from frame to frame.
  std::unique_ptr<uint8_t[]> mFrame;
  size_t mFrameSize = 0;

  // Decoding.
  const uint8_t* mPayload = nullptr;
  const uint8_t* mReadCursor = nullptr;
  uint32_t mRemaining = 0;
  bool mPictureTaken = false;
  bool mPictureRefused = false;
  uint8_t* mDestPlanes[3] = {};
  uint32_t mDestStrides[3] = {};
  McStream* mDecoderStream = nullptr;
};

}  // namespace MainConceptH264Codec
