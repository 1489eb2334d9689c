/*
 * Turns the pictures of one GOP into an H.264 stream written straight into the caller's buffer,
 * behind a header. Initialize opens the encoder and allocates a ring of records, each with a
 * staging buffer, a device surface and an output bitstream. EncodeFrame converts a picture into
 * the next record and submits it; a full ring first has its oldest output appended to the buffer,
 * so output follows submission order. EncodeFinish flushes the rest and completes the header.
 * Drain brings the session back to an empty ring after success or failure, so that the service can
 * lend it again.
 */
#include "codec/nvenc/NVidiaH264Session.h"

#include <cstring>
#include <new>
#include <vector>

#include "codec/CodecTrace.h"
#include "codec/nvenc/Convert.h"
#include "codec/nvenc/NVidiaH264Results.h"
#include "moxcore/trace/Trace.h"

namespace NVidiaH264Codec {

namespace {

constexpr const char* kCategory = "NVidiaH264Codec";

// The preset asked first; drivers that dropped it get P4 with high-quality tuning.
constexpr GUID kPresetHQ = {
    0x34DBA71D, 0xA77B, 0x4B8F, {0x9C, 0x3E, 0xB6, 0xD5, 0xDA, 0x24, 0xC0, 0x12}};

// Comparing bytes is sound because a GUID has no padding between its fields.
bool SameGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Makes the device's context current for the scope's lifetime. The pop function is required before
// pushing, so that a push can be undone. Callers check Pushed() before work that depends on the
// context.
ContextScope::ContextScope(const DeviceContext& device) : mCuda(device.cuda) {
  mPushed = mCuda.CtxPushCurrent && mCuda.CtxPopCurrent &&
            mCuda.CtxPushCurrent(device.context) == CUDA_SUCCESS;
}

ContextScope::~ContextScope() {
  if (mPushed) {
    CUcontext popped = nullptr;
    mCuda.CtxPopCurrent(&popped);
  }
}

// The caller must make sure the ring is not full, or a record still in use is handed out. The
// index wraps: with a capacity of 4, write goes from 3 to 0.
IORecord* EncodeQueue::TakeFree() {
  IORecord* r = records[write];
  write = (write + 1) % capacity;
  ++count;
  return r;
}

// Takes back the latest TakeFree, so nothing may be taken in between. Adding the capacity first
// keeps the index from dropping below zero: with a capacity of 4, write 0 goes back to 3.
void EncodeQueue::UndoTake() {
  write = (write + capacity - 1) % capacity;
  --count;
}

// Makes the oldest record available again, so its output must be read or given up and its input
// unmapped before this call.
void EncodeQueue::PopOldest() {
  read = (read + 1) % capacity;
  --count;
}

// Makes no driver calls; Initialize acquires the resources.
Session::Session(std::shared_ptr<EncoderAPI> api, std::shared_ptr<DeviceContext> device,
                 int32_t index, uint64_t generation)
    : mAPI(std::move(api)),
      mDevice(std::move(device)),
      mCodec(NV_ENC_CODEC_H264_GUID),
      mIndex(index),
      mGeneration(generation) {}

Session::~Session() { ReleaseResources(); }

// Copes with partly built records, since a field still empty is skipped. A second call returns at
// once. The context must be current for the memory calls, and the encoder goes last because the
// handles in the records belong to it.
void Session::ReleaseResources() {
  if (!mRecords && !mEncoder) return;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  const Cuda::Api& cuda = mDevice->cuda;
  ContextScope scope(*mDevice);
  if (mRecords) {
    for (int i = 0; i < EncodeQueue::kCapacity; ++i) {
      IORecord& r = mRecords[i];
      // Unmap, unregister, then free: the surface must not disappear while the encoder still has
      // it mapped or registered.
      if (r.mapped && mEncoder) f.nvEncUnmapInputResource(mEncoder, r.mapped);
      if (r.registered && mEncoder) f.nvEncUnregisterResource(mEncoder, r.registered);
      if (r.bitstream && mEncoder) f.nvEncDestroyBitstreamBuffer(mEncoder, r.bitstream);
      if (r.surface) cuda.MemFree(r.surface);
      if (r.staging) cuda.MemFreeHost(r.staging);
      r = IORecord();
    }
    mRecords.reset();
  }
  if (mEncoder) f.nvEncDestroyEncoder(mEncoder);
  mEncoder = nullptr;
  mQueue.Reset();
  mInitialized = false;
}

// Sets mEncoder just on success, so a non-null mEncoder means an open session.
Olm::Result Session::OpenEncodeSession() {
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = mDevice->context;
  open.apiVersion = NVENCAPI_VERSION;
  void* encoder = nullptr;
  if (f.nvEncOpenEncodeSessionEx(&open, &encoder) != NV_ENC_SUCCESS || !encoder) {
    // A failed open may still have made a session that only destroying frees.
    if (encoder) f.nvEncDestroyEncoder(encoder);
    return kResultOpenSession;
  }
  mEncoder = encoder;
  return Olm::kSuccess;
}

// Returns at once when already done, which is the usual case for Encoder::Initialize, because the
// service initialises sessions before it pools them. Otherwise it opens the encoder, checks for
// H.264, picks a preset, initialises the encoder and allocates the ring, in that order.
Olm::Result Session::Initialize() {
  if (mInitialized) return Olm::kSuccess;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  ContextScope scope(*mDevice);
  if (!scope.Pushed()) return Olm::kResultFailure;
  if (!mEncoder) {
    Olm::Result r = OpenEncodeSession();
    if (r != Olm::kSuccess) return r;
  }

  uint32_t count = 0;
  if (f.nvEncGetEncodeGUIDCount(mEncoder, &count) != NV_ENC_SUCCESS) return Olm::kResultFailure;
  std::vector<GUID> guids(count);
  uint32_t listed = 0;
  if (count && f.nvEncGetEncodeGUIDs(mEncoder, guids.data(), count, &listed) != NV_ENC_SUCCESS)
    return Olm::kResultFailure;
  bool offered = false;
  // Bounded by both numbers, because the driver may list fewer entries than it counted.
  for (uint32_t i = 0; i < listed && i < count; ++i)
    offered = offered || SameGUID(guids[i], mCodec);
  if (!offered) return kResultNoH264;

  auto preset = std::unique_ptr<NV_ENC_PRESET_CONFIG>(new (std::nothrow) NV_ENC_PRESET_CONFIG());
  if (!preset) return Olm::kResultOutOfMemory;
  preset->version = NV_ENC_PRESET_CONFIG_VER;
  preset->presetCfg.version = NV_ENC_CONFIG_VER;
  GUID presetUsed = kPresetHQ;
  NV_ENC_TUNING_INFO tuning = NV_ENC_TUNING_INFO_UNDEFINED;
  if (f.nvEncGetEncodePresetConfig(mEncoder, mCodec, kPresetHQ, preset.get()) != NV_ENC_SUCCESS) {
    *preset = NV_ENC_PRESET_CONFIG();
    // The refused call may have left data behind, so the structure was cleared, and both versions
    // must be set again before the next call.
    preset->version = NV_ENC_PRESET_CONFIG_VER;
    preset->presetCfg.version = NV_ENC_CONFIG_VER;
    presetUsed = NV_ENC_PRESET_P4_GUID;
    tuning = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    if (!f.nvEncGetEncodePresetConfigEx ||
        f.nvEncGetEncodePresetConfigEx(mEncoder, mCodec, presetUsed, tuning, preset.get()) !=
            NV_ENC_SUCCESS)
      return kResultPresetConfig;
  }
  mConfig = preset->presetCfg;
  mConfig.version = NV_ENC_CONFIG_VER;
  mConfig.encodeCodecConfig.h264Config.enableVFR = 1;
  // Two B-frames lie between reference pictures. The encoder therefore holds pictures back, which
  // EncodeFrame and Flush have to allow for.
  mConfig.frameIntervalP = 3;
  mConfig.gopLength = 15;
  mConfig.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  mConfig.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  mConfig.rcParams.constQP.qpIntra = 17;
  mConfig.rcParams.constQP.qpInterP = 19;
  mConfig.rcParams.constQP.qpInterB = 21;
  // Starting rates; Reconfigure replaces both for the first frame of a GOP.
  mConfig.rcParams.averageBitRate = 20000000;
  mConfig.rcParams.maxBitRate = 22000000;

  mInitParams = NV_ENC_INITIALIZE_PARAMS();
  mInitParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  mInitParams.encodeGUID = mCodec;
  mInitParams.presetGUID = presetUsed;
  mInitParams.tuningInfo = tuning;
  mInitParams.encodeWidth = IORecord::kSurfaceWidth;
  mInitParams.encodeHeight = IORecord::kSurfaceHeight;
  mInitParams.darWidth = IORecord::kSurfaceWidth;
  mInitParams.darHeight = IORecord::kSurfaceHeight;
  mInitParams.frameRateNum = kPictureRate;
  mInitParams.frameRateDen = 1;
  // The encoder chooses picture types and coding order itself, so EncodeFrame submits pictures in
  // display order without a type.
  mInitParams.enablePTD = 1;
  // Points into this object, so mConfig must stay in place while mInitParams is in use.
  mInitParams.encodeConfig = &mConfig;
  // A later reconfiguration may not exceed the maximum given here; EncodeStart refuses larger
  // pictures for that reason.
  mInitParams.maxEncodeWidth = IORecord::kSurfaceWidth;
  mInitParams.maxEncodeHeight = IORecord::kSurfaceHeight;
  if (f.nvEncInitializeEncoder(mEncoder, &mInitParams) != NV_ENC_SUCCESS)
    return kResultInitializeEncoder;

  Olm::Result r = AllocateIOBuffers();
  if (r != Olm::kSuccess) return r;
  mEncodeWidth = IORecord::kSurfaceWidth;
  mEncodeHeight = IORecord::kSurfaceHeight;
  // Set last, because EncodeStart takes it as proof that both encoder and ring are ready.
  mInitialized = true;
  return Olm::kSuccess;
}

// On failure it returns with the ring partly built. A handle is stored in its record as soon as
// its step succeeds, so ReleaseResources can free exactly what exists.
Olm::Result Session::AllocateIOBuffers() {
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  const Cuda::Api& cuda = mDevice->cuda;
  mRecords.reset(new (std::nothrow) IORecord[EncodeQueue::kCapacity]);
  if (!mRecords) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::AllocateIOBuffers",
                           "Failed to initialize encodeQueue");
    return Olm::kResultOutOfMemory;
  }
  mQueue = EncodeQueue();
  // The ring refers to the records by pointer, while mRecords owns them.
  for (int i = 0; i < EncodeQueue::kCapacity; ++i) mQueue.records[i] = &mRecords[i];

  for (int i = 0; i < EncodeQueue::kCapacity; ++i) {
    IORecord& r = mRecords[i];
    size_t pitch = 0;
    if (cuda.MemAllocPitch(&r.surface, &pitch, IORecord::kSurfaceWidth, IORecord::kSurfaceRows,
                           16) != CUDA_SUCCESS) {
      r.surface = 0;
      return kResultAllocateSurface;
    }
    r.pitch = uint32_t(pitch);
    void* staging = nullptr;
    // Uses the pitch the driver chose for the surface, so that one linear copy in FillInputFrame
    // moves the whole picture without going row by row.
    if (cuda.MemAllocHost(&staging, size_t(r.pitch) * IORecord::kSurfaceRows) != CUDA_SUCCESS) {
      cuda.MemFree(r.surface);
      // Cleared after freeing, or ReleaseResources would free it a second time.
      r.surface = 0;
      return kResultAllocateSurface;
    }
    r.staging = static_cast<uint8_t*>(staging);
    r.kind = 1;

    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = r.width;
    reg.height = r.height;
    reg.pitch = r.pitch;
    // For this resource type the device address itself is passed as the pointer.
    reg.resourceToRegister = reinterpret_cast<void*>(r.surface);
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    NVENCSTATUS s = f.nvEncRegisterResource(mEncoder, &reg);
    if (s != NV_ENC_SUCCESS) {
      ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::AllocateIOBuffers",
                             "nvEncRegisterResource() failed! " << int(s));
      return kResultRegisterResource;
    }
    r.registered = reg.registeredResource;

    // The driver sizes bitstream buffers itself; size and heap are no longer read.
    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    s = f.nvEncCreateBitstreamBuffer(mEncoder, &create);
    if (s != NV_ENC_SUCCESS) {
      ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::AllocateIOBuffers",
                             "nvEncCreateBitstreamBuffer() failed! " << int(s));
      return kResultCreateBitstream;
    }
    r.bitstream = create.bitstreamBuffer;
  }
  return Olm::kSuccess;
}

// All checks come before the first write, so a refused start leaves the output buffer and the
// earlier settings as they were. The limits are inclusive: bit rates from 1000000 to 50000000 and
// GOP sizes from 1 to 60 pass. The caller's buffer must stay valid until EncodeFinish or Drain.
Olm::Result Session::EncodeStart(uint8_t* output, uint32_t capacity, const H264EncoderSettings& s) {
  ContextScope scope(*mDevice);
  if (capacity < H264Payload::kHeaderSize || !output) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeStart", "bitStream buffer too small");
    return H264Payload::kResultStreamSize;
  }
  // Compared unsigned: a negative size is no smaller picture.
  if (uint32_t(s.width) > IORecord::kSurfaceWidth ||
      uint32_t(s.height) > IORecord::kSurfaceHeight) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeStart", "Unsupported resolution");
    return kResultResolution;
  }
  if (s.bitRate < 1000000 || s.bitRate > 50000000) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeStart",
                           "Unsupported target bit rate " << s.bitRate);
    return H264Payload::kResultBitRate;
  }
  if (s.gopSize < 1 || s.gopSize > 60) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeStart",
                           "Unsupported frame count " << s.gopSize);
    return H264Payload::kResultSettings;
  }
  // The rates per picture are divided by it.
  if (s.frameRate <= 0) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeStart",
                           "Unsupported frame rate " << s.frameRate);
    return H264Payload::kResultSettings;
  }
  if (!mInitialized || !scope.Pushed()) return Olm::kResultFailure;
  mSettings = s;
  mOutput = output;
  mCapacity = capacity;
  // The payload size is not known yet; EncodeFinish fills it in.
  H264Payload::WriteHeader(output, s);
  // Counts the header as well, so it is both the next write offset and the total size.
  mWritten = H264Payload::kHeaderSize;
  // The encoder is reconfigured at the first EncodeFrame, not here, so a start without frames
  // costs no driver call.
  mReconfigurationPending = true;
  mEndOfStreamSent = false;
  return Olm::kSuccess;
}

// Works on copies and stores them in the members once the driver has accepted them, so a refusal
// leaves the description of the running encoder intact.
Olm::Result Session::Reconfigure(uint32_t width, uint32_t height) {
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  const uint32_t rate = uint32_t(mSettings.frameRate);
  const uint32_t bitRate = uint32_t(mSettings.bitRate);
  NV_ENC_CONFIG config = mConfig;
  // The encoder runs at 30 pictures per second: keep the bits per picture.
  config.rcParams.averageBitRate = bitRate * kPictureRate / rate;
  // The peak is 1.2 times the target, scaled in the same way. For 10000000 bits per second at 60
  // frames per second, the average becomes 10000000 * 30 / 60 = 5000000 and the peak 12000000 * 30
  // / 60 = 6000000. The largest allowed rate gives 60000000 * 30 = 1800000000, which still fits in
  // 32 bits.
  config.rcParams.maxBitRate = uint32_t(double(mSettings.bitRate) * 1.2) * kPictureRate / rate;

  auto params =
      std::unique_ptr<NV_ENC_RECONFIGURE_PARAMS>(new (std::nothrow) NV_ENC_RECONFIGURE_PARAMS());
  if (!params) return Olm::kResultOutOfMemory;
  params->version = NV_ENC_RECONFIGURE_PARAMS_VER;
  params->reInitEncodeParams = mInitParams;
  params->reInitEncodeParams.encodeWidth = width;
  params->reInitEncodeParams.encodeHeight = height;
  params->reInitEncodeParams.darWidth = width;
  params->reInitEncodeParams.darHeight = height;
  params->reInitEncodeParams.encodeConfig = &config;
  // Together with the forced IDR this cuts the ties to the previous GOP: no picture refers back to
  // it, and its rate control state is dropped.
  params->resetEncoder = 1;
  params->forceIDR = 1;
  NVENCSTATUS s = f.nvEncReconfigureEncoder(mEncoder, params.get());
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeFrame",
                           "nvEncReconfigureEncoder() Failed! " << int(s));
    return kResultEncodePicture;
  }
  mConfig = config;
  mInitParams = params->reInitEncodeParams;
  // The copied parameters still point to the local config, which ends with this call.
  mInitParams.encodeConfig = &mConfig;
  mEncodeWidth = width;
  mEncodeHeight = height;
  return Olm::kSuccess;
}

// Success means the picture was accepted, not that its bytes are in the buffer; they arrive when
// the ring is full or at EncodeFinish. A picture that fails before submission gives its record
// back, so the ring holds submitted pictures only.
Olm::Result Session::EncodeFrame(uint32_t width, uint32_t height, uint8_t* const planes[3],
                                 const int32_t strides[3], uint32_t pictureStruct, uint32_t kind) {
  if (!mOutput || !mEncoder || !mRecords) return Olm::kResultFailure;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  ContextScope scope(*mDevice);
  if (!scope.Pushed()) return Olm::kResultFailure;

  // Reading the oldest output may wait for the encoder. If it fails, the record stays in the ring
  // and Drain cleans it up later.
  if (mQueue.Full()) {
    Olm::Result r = ProcessBuffer(mQueue.Oldest());
    if (r != Olm::kSuccess) return r;
    mQueue.PopOldest();
  }
  IORecord* record = mQueue.TakeFree();
  Olm::Result r = FillInputFrame(record, width, height, planes, strides, kind);
  if (r != Olm::kSuccess) {
    mQueue.UndoTake();
    return r;
  }

  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = record->registered;
  NVENCSTATUS s = f.nvEncMapInputResource(mEncoder, &map);
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeFrame",
                           "nvEncMapInputResource() Failed! " << int(s));
    mQueue.UndoTake();
    return Olm::kResultFailure;
  }
  // Stays mapped after the call returns, because the encoder may read the surface later.
  // ProcessBuffer or Drain unmaps it.
  record->mapped = map.mappedResource;

  auto picture = std::unique_ptr<NV_ENC_PIC_PARAMS>(new (std::nothrow) NV_ENC_PIC_PARAMS());
  if (!picture) r = Olm::kResultOutOfMemory;
  if (r == Olm::kSuccess) {
    picture->version = NV_ENC_PIC_PARAMS_VER;
    picture->inputWidth = width;
    picture->inputHeight = height;
    picture->inputPitch = record->pitch;
    picture->inputBuffer = record->mapped;
    picture->outputBitstream = record->bitstream;
    picture->completionEvent = nullptr;
    picture->bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    picture->pictureStruct = static_cast<NV_ENC_PIC_STRUCT>(pictureStruct);
    if (mReconfigurationPending) {
      // A new coded sequence at the GOP's size and rate.
      r = Reconfigure(width, height);
      if (r == Olm::kSuccess) {
        // The IDR picture and the parameter sets let the GOP be decoded on its own.
        picture->encodePicFlags |= NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
        // Cleared on success only, so after a failed reconfiguration the next frame tries again.
        mReconfigurationPending = false;
      }
    }
  }
  if (r == Olm::kSuccess) {
    s = f.nvEncEncodePicture(mEncoder, picture.get());
    // Needing more input is no error: the encoder keeps the picture until a later reference
    // picture arrives, and its output is still due.
    if (s == NV_ENC_SUCCESS || s == NV_ENC_ERR_NEED_MORE_INPUT) {
      record->outputPending = true;
      return Olm::kSuccess;
    }
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::EncodeFrame",
                           "nvEncEncodePicture() Failed! " << int(s));
    r = kResultEncodePicture;
  }
  // Not submitted: the record goes back unused.
  f.nvEncUnmapInputResource(mEncoder, record->mapped);
  record->mapped = nullptr;
  mQueue.UndoTake();
  return r;
}

// The conversion routine is selected on the first call and shared by the sessions; the language
// makes that initialisation safe between threads.
Olm::Result Session::Convert(uint32_t kind, uint32_t width, uint32_t height,
                             uint8_t* const planes[3], const int32_t strides[3], uint8_t* luma,
                             uint8_t* chroma, uint32_t pitch) {
  static const ConvertFunction convert = SelectConvert();
  const uint8_t* const source[3] = {planes[0], planes[1], planes[2]};
  return convert(kind, width, height, source, strides, luma, chroma, pitch);
}

// Converts into host memory, then copies to the device. The chroma plane starts after
// kSurfaceHeight rows even for a smaller picture, because the surface keeps one layout for all
// sizes.
Olm::Result Session::FillInputFrame(IORecord* record, uint32_t width, uint32_t height,
                                    uint8_t* const planes[3], const int32_t strides[3],
                                    uint32_t kind) {
  if (record->kind != 1) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::FillInputFrame", "Unknown resource type");
    return kResultUnknownResource;
  }
  // Encoding whatever the staging buffer held would be reported as success.
  Olm::Result r =
      Convert(kind, width, height, planes, strides, record->staging,
              record->staging + size_t(record->pitch) * IORecord::kSurfaceHeight, record->pitch);
  if (r != Olm::kSuccess) return r;
  // Copies all rows of the surface, whatever the picture size, so the cost does not fall for small
  // pictures.
  CUresult s = mDevice->cuda.MemcpyHtoD(record->surface, record->staging,
                                        size_t(record->pitch) * IORecord::kSurfaceRows);
  if (s != CUDA_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::FillInputFrame",
                           "cuMemcpyHtoD() failed! " << int(s));
    return kResultCopyToDevice;
  }
  return Olm::kSuccess;
}

// Waits for the record's output, appends it to the caller's buffer and unmaps the input. It does
// not pop the record; the caller does so after success. After a failure the record's flags tell
// Drain what is left to undo.
Olm::Result Session::ProcessBuffer(IORecord* record) {
  // Its output was dropped when it did not fit: nothing more is appended.
  if (!record->outputPending) return H264Payload::kResultStreamSize;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  auto lock = std::unique_ptr<NV_ENC_LOCK_BITSTREAM>(new (std::nothrow) NV_ENC_LOCK_BITSTREAM());
  if (!lock) return Olm::kResultOutOfMemory;
  lock->version = NV_ENC_LOCK_BITSTREAM_VER;
  lock->outputBitstream = record->bitstream;
  // Makes the lock call block until the picture is finished, so no completion event is needed.
  lock->doNotWait = 0;
  NVENCSTATUS s = f.nvEncLockBitstream(mEncoder, lock.get());
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::ProcessBuffer",
                           "nvEncLockBitstream() Failed! " << int(s));
    return kResultLockBitstream;
  }
  // Cleared before the size check, so output that does not fit is given up and a later call does
  // not lock it again.
  record->outputPending = false;
  record->locked = true;
  const uint32_t size = lock->bitstreamSizeInBytes;
  // Added in 64 bits, because a 32-bit sum could wrap and pass: 4294967000 + 1000 would become
  // 704.
  if (uint64_t(mWritten) + size > mCapacity) {
    if (f.nvEncUnlockBitstream(mEncoder, record->bitstream) == NV_ENC_SUCCESS)
      record->locked = false;
    return H264Payload::kResultStreamSize;
  }
  if (size) std::memcpy(mOutput + mWritten, lock->bitstreamBufferPtr, size);
  mWritten += size;
  s = f.nvEncUnlockBitstream(mEncoder, record->bitstream);
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::ProcessBuffer",
                           "nvEncUnlockBitstream() Failed! " << int(s));
    return Olm::kResultFailure;
  }
  record->locked = false;
  // The finished output shows that the encoder is done with the surface, so the record can take a
  // new picture.
  if (record->mapped) f.nvEncUnmapInputResource(mEncoder, record->mapped);
  record->mapped = nullptr;
  return Olm::kSuccess;
}

// Tells the encoder that no more pictures come, so it finishes those it held back for B-frames,
// then appends the outputs oldest first. An empty ring needs no end of stream.
Olm::Result Session::Flush() {
  if (!mEncoder || mQueue.count == 0) return Olm::kSuccess;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  Olm::Result endOfStream = Olm::kSuccess;
  auto picture = std::unique_ptr<NV_ENC_PIC_PARAMS>(new (std::nothrow) NV_ENC_PIC_PARAMS());
  if (!picture) return Olm::kResultOutOfMemory;
  picture->version = NV_ENC_PIC_PARAMS_VER;
  picture->encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  picture->completionEvent = nullptr;
  NVENCSTATUS s = f.nvEncEncodePicture(mEncoder, picture.get());
  // Set even when the call was refused, so Drain does not send a second one.
  mEndOfStreamSent = true;
  if (s != NV_ENC_SUCCESS) {
    ZEL_CODEC_METHOD_TRACE(kCategory, 0, "Session::Flush",
                           "nvEncEncodePicture() Failed! " << int(s));
    endOfStream = Olm::kResultFailure;
  }
  Olm::Result r = Olm::kSuccess;
  while (mQueue.count) {
    r = ProcessBuffer(mQueue.Oldest());
    // The remaining records stay queued for Drain.
    if (r != Olm::kSuccess) return r;
    mQueue.PopOldest();
  }
  // A lost end of stream may have cut the last pictures short.
  return endOfStream;
}

// On failure the payload size in the header is not updated and the total is not reported, so the
// buffer must not be used as a finished stream.
Olm::Result Session::EncodeFinish(uint32_t* outTotalSize) {
  if (!mOutput) return Olm::kResultFailure;
  ContextScope scope(*mDevice);
  if (!scope.Pushed()) return Olm::kResultFailure;
  Olm::Result r = Flush();
  if (r != Olm::kSuccess) return r;
  const uint32_t payload = mWritten - H264Payload::kHeaderSize;
  // Copied as bytes because the caller's buffer need not be aligned for a 32-bit write.
  std::memcpy(mOutput + offsetof(H264StreamHeader, payloadSize), &payload, sizeof payload);
  if (outTotalSize) *outTotalSize = mWritten;
  // Further EncodeFrame calls fail until the next EncodeStart.
  mOutput = nullptr;
  return Olm::kSuccess;
}

// Discards what is still queued and tells whether the session can be used again; on false,
// Service::ReleaseSession replaces it. After a successful EncodeFinish the ring is empty and no
// driver call is made.
bool Session::Drain() {
  mReconfigurationPending = false;
  mOutput = nullptr;
  if (mQueue.count == 0) {
    mQueue.Reset();
    return true;
  }
  if (!mEncoder || !mRecords) return false;
  const NV_ENCODE_API_FUNCTION_LIST& f = mAPI->functions;
  ContextScope scope(*mDevice);
  if (!scope.Pushed()) return false;
  bool sound = true;
  bool pending = false;
  for (uint32_t i = 0; i < mQueue.count; ++i)
    pending = pending || mQueue.records[(mQueue.read + i) % mQueue.capacity]->outputPending;
  // Without an end of stream, locking a picture the encoder is holding back could wait for input
  // that will not come. When no output is due, nothing is locked and none is needed.
  if (pending && !mEndOfStreamSent) {
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    sound = f.nvEncEncodePicture(mEncoder, &eos) == NV_ENC_SUCCESS;
    mEndOfStreamSent = true;
  }
  // Carries on after an error so that every record is cleaned up. The driver call stands left of
  // the && so that it runs even when sound is already false.
  while (mQueue.count) {
    IORecord* record = mQueue.Oldest();
    if (record->outputPending) {
      NV_ENC_LOCK_BITSTREAM lock{};
      lock.version = NV_ENC_LOCK_BITSTREAM_VER;
      lock.outputBitstream = record->bitstream;
      if (f.nvEncLockBitstream(mEncoder, &lock) == NV_ENC_SUCCESS)
        sound = f.nvEncUnlockBitstream(mEncoder, record->bitstream) == NV_ENC_SUCCESS && sound;
      else
        sound = false;
      record->outputPending = false;
    }
    // Still set when ProcessBuffer read the output but could not unlock it.
    if (record->locked)
      sound = f.nvEncUnlockBitstream(mEncoder, record->bitstream) == NV_ENC_SUCCESS && sound;
    record->locked = false;
    if (record->mapped)
      sound = f.nvEncUnmapInputResource(mEncoder, record->mapped) == NV_ENC_SUCCESS && sound;
    record->mapped = nullptr;
    mQueue.PopOldest();
  }
  mQueue.Reset();
  return sound;
}

}  // namespace NVidiaH264Codec
