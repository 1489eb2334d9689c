/*
 * Declares a video frame codec that puts a DCT engine behind the IZelVideoFrameCodec interface.
 * The class privately implements the same callback type that SetCallback accepts, so it can stand
 * where a DCTCodec callback is expected while its clients cannot see that role. The engine, the
 * callback pointer, the buffer and the worker setup are held per object.
 */
#pragma once
#include <cstdint>

#include "codec/CodecObject.h"
#include "codec/CompressedVideoFrameHeader.h"
#include "codec/ZelCodec.h"
#include "codec/dct/DCTCodec.h"
#include "moxcore/threads/Executor.h"

namespace ZelCodec {

class ZelVideoFrameCodec_DCT final : public CodecObject<IZelVideoFrameCodec>,
                                     private DCTCodec::t_callback {
 public:
  static const Olm::ClassID& ClassID();
  ZelVideoFrameCodec_DCT();

  Olm::Result SetCallback(DCTCodec::t_callback* callback) override;
  Olm::Result CompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame> frame, uint8_t* output,
                                 uint32_t* ioSize,
                                 const VideoFrameCompressionSettings* settings) override;
  Olm::Result DecompressVideoFrameUpdate(uint32_t payloadBytes) override;
  Olm::Result DecompressVideoFrame(Olm::InterfaceRef<Kw::IVideoFrame>* outFrame, uint8_t* buffer,
                                   uint32_t size, bool partial) override;
  Olm::Result RecompressVideoFrame(uint8_t* source, uint32_t sourceSize, uint8_t* destination,
                                   uint32_t* ioDestinationSize, uint32_t targetSize,
                                   uint32_t quality, uint8_t flags) override;
  Olm::Result EstimateCompressionSettings(VideoFrameCompressionSettings* out, uint32_t targetSize,
                                          int32_t width, int32_t height,
                                          moxmediatypes::PixelFormat format, int32_t lowestQuality,
                                          int32_t highestQuality) override;
  Olm::Result GetQualityInfo(const uint8_t* buffer, uint32_t size, QualityInfo* out) override;
  Olm::Result GetCodecInfo(CodecInfo* out) override;
  Olm::Result GetRawStream(uint8_t** ioBuffer, uint32_t* ioSize) override;

  // Workers this object runs its engine's pieces on.
  int32_t GetWorkerCount() const { return mWorkerCount; }
  bool HasExecutor() const { return mExecutor != nullptr; }

 private:
  // Being private, the destructor keeps outside code from placing an object on the stack or
  // deleting it directly.
  ~ZelVideoFrameCodec_DCT() override;
  Olm::Result Deliver(const void* data, int32_t length) override;
  // A piece takes an index and reports its own result, so a failing piece has a way to be noticed.
  Olm::Result RunPieces(const std::function<Olm::Result(int32_t)>& piece);

  DCTCodec::t_callback* mCallback = nullptr;
  DCTCodec::Codec mEngine;
  // A raw pointer: destroying the members does not free it, so a release has to be written out.
  uint8_t* mBuffer = nullptr;
  int32_t mWorkerCount = 1;
  moxcore::threads::AsyncExecutorPtr mExecutor;
};

}  // namespace ZelCodec
