#pragma once
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <memory>

#include "Export.h"
#include "codec/h264/H264StreamHeader.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "olm/Result.h"

namespace NVidiaH264Codec {

// One input surface on the device with its host staging copy, and one output
// bitstream buffer.
struct IORecord {
  static constexpr uint32_t kSurfaceWidth = 1920;
  static constexpr uint32_t kSurfaceHeight = 1088;
  static constexpr uint32_t kSurfaceRows = 1632;  // luma rows, then half as many chroma rows
  static constexpr uint32_t kBitstreamSize = 1048576;

  uint32_t width = kSurfaceWidth;
  uint32_t height = kSurfaceHeight;
  uint32_t pitch = 0;
  int32_t kind = -1;  // 1: device surface with a staging copy
  uint8_t* staging = nullptr;
  CUdeviceptr surface = 0;
  NV_ENC_REGISTERED_PTR registered = nullptr;
  NV_ENC_INPUT_PTR mapped = nullptr;
  uint32_t bitstreamSize = kBitstreamSize;
  NV_ENC_OUTPUT_PTR bitstream = nullptr;
  // Submitted and not yet locked: its output is still in the encoder.
  bool outputPending = false;
  // Locked and not yet unlocked.
  bool locked = false;
};

// Ring of the IO records: write names the next to fill, read the oldest whose
// output is not collected.
struct EncodeQueue {
  static constexpr int32_t kCapacity = 6;

  int32_t capacity = kCapacity;
  int32_t read = 0;
  int32_t write = 0;
  uint32_t count = 0;
  IORecord* records[kCapacity] = {};

  bool Full() const { return count >= uint32_t(capacity); }
  IORecord* TakeFree();
  // Gives back the record TakeFree handed out last.
  void UndoTake();
  IORecord* Oldest() const { return count ? records[read] : nullptr; }
  void PopOldest();
  void Reset() { read = write = 0, count = 0; }
};

// The device's context made current on this thread for a scope; popped on
// every path out of it.
class ContextScope {
 public:
  explicit ContextScope(const DeviceContext& device);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  bool Pushed() const { return mPushed; }

 private:
  const Cuda::Api& mCuda;
  bool mPushed = false;
};

// A hardware encode session with its buffers, borrowed for one GOP at a time.
class ZELMEDIA_EXPORT Session {
 public:
  static constexpr uint32_t kPictureRate = 30;

  Session(std::shared_ptr<EncoderAPI> api, std::shared_ptr<DeviceContext> device, int32_t index,
          uint64_t generation);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Olm::Result Initialize();
  Olm::Result OpenEncodeSession();
  Olm::Result AllocateIOBuffers();
  Olm::Result EncodeStart(uint8_t* output, uint32_t capacity, const H264EncoderSettings& settings);
  Olm::Result EncodeFrame(uint32_t width, uint32_t height, uint8_t* const planes[3],
                          const int32_t strides[3], uint32_t pictureStruct, uint32_t kind);
  Olm::Result FillInputFrame(IORecord* record, uint32_t width, uint32_t height,
                             uint8_t* const planes[3], const int32_t strides[3], uint32_t kind);
  Olm::Result ProcessBuffer(IORecord* record);
  Olm::Result Flush();
  Olm::Result EncodeFinish(uint32_t* outTotalSize);
  static Olm::Result Convert(uint32_t kind, uint32_t width, uint32_t height,
                             uint8_t* const planes[3], const int32_t strides[3], uint8_t* luma,
                             uint8_t* chroma, uint32_t pitch);

  // Brings the session back to an empty queue after a GOP that did not finish
  // cleanly; false when the encoder refused, and the session must not be reused.
  bool Drain();

  bool IsInitialized() const { return mInitialized; }
  int32_t DeviceIndex() const { return mIndex; }
  uint64_t Generation() const { return mGeneration; }
  CUcontext Context() const { return mDevice->context; }
  const DeviceContext& Device() const { return *mDevice; }
  const H264EncoderSettings& Settings() const { return mSettings; }
  uint32_t EncodeWidth() const { return mEncodeWidth; }
  uint32_t EncodeHeight() const { return mEncodeHeight; }
  uint32_t RecordsInUse() const { return mQueue.count; }

 private:
  Olm::Result Reconfigure(uint32_t width, uint32_t height);
  void ReleaseResources();

  bool mInitialized = false;
  bool mReconfigurationPending = false;
  bool mEndOfStreamSent = false;
  std::shared_ptr<EncoderAPI> mAPI;
  std::shared_ptr<DeviceContext> mDevice;
  GUID mCodec;
  int32_t mIndex;
  uint64_t mGeneration;
  void* mEncoder = nullptr;
  NV_ENC_CONFIG mConfig{};
  NV_ENC_INITIALIZE_PARAMS mInitParams{};
  uint32_t mEncodeWidth = 0;
  uint32_t mEncodeHeight = 0;
  H264EncoderSettings mSettings;
  uint8_t* mOutput = nullptr;
  uint32_t mCapacity = 0;
  uint32_t mWritten = 0;
  std::unique_ptr<IORecord[]> mRecords;
  EncodeQueue mQueue;
};

}  // namespace NVidiaH264Codec
