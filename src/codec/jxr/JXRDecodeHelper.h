#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Export.h"
#include "codec/jxr/JXRDecodeStage.h"

// JPEG XR payloads are decoded in helper processes of our own: the coding
// library cannot be trusted with every byte a peer sends, and a crash there
// must end a helper, not the host. Helpers are started on first use, kept
// running between decodes and replaced when they die or hang.
namespace JXRCodec {

// The helper program's file name; see FindHelperProgram for where it is looked for.
inline constexpr const char* kHelperProgramName = "zel-jxr-helper";

struct HelperSettings {
  std::string program;                 // empty: FindHelperProgram()
  std::vector<std::string> arguments;  // passed after the library's own
  // A decode that takes longer is given up and its helper killed; large
  // frames get more on top (kHelperTimeoutPerMiB per MiB of decoded image).
  std::chrono::milliseconds timeout{30000};
  unsigned maxProcesses = 0;  // 0: half the processors, between 1 and 4
};
inline constexpr std::chrono::milliseconds kHelperTimeoutPerMiB{100};

// The decoded image a helper writes into shared memory, at most this large.
inline constexpr uint64_t kHelperMaxRegionBytes = uint64_t(2) << 30;

// The helper program: $ZELMEDIA_JXR_HELPER when set; else the first of
// zel-jxr-helper beside the module holding this library (the shared library,
// or the executable it is linked into), beside the running executable, and
// in the build tree the library was built in.
ZELMEDIA_EXPORT std::string FindHelperProgram();

enum class HelperStatus {
  Done,         // the helper answered; the outcome says how the decode went
  Unavailable,  // no helper could be started, or the image is too large for one
  Died,         // the helper ended during the decode
  TimedOut,     // the helper did not answer in time and was killed
  BadReply,     // the helper answered something else than the request asked for
};

struct HelperAnswer {
  HelperStatus status = HelperStatus::Unavailable;
  LibraryDecodeOutcome outcome;
  std::string detail;  // for the caller's trace
};

class HelperProcess;

class ZELMEDIA_EXPORT DecodeHelperPool {
 public:
  static DecodeHelperPool& Instance();

  // Takes effect for the next decodes; helpers that run are stopped once idle.
  void Configure(const HelperSettings& settings);

  // Decodes container in a helper. On a Done answer whose outcome is Done,
  // useStaging has been called with the decoded staging bytes (request's
  // stride x rows), which stay valid only during that call.
  HelperAnswer Decode(const uint8_t* container, size_t size, const LibraryDecodeRequest& request,
                      const std::function<void(const uint8_t* staging)>& useStaging);

  // Process ids of the helpers waiting for work, and how many helpers are
  // running or being started, busy ones included.
  std::vector<int> IdleProcessIds();
  size_t RunningProcesses();

  ~DecodeHelperPool();

 private:
  DecodeHelperPool();
  std::unique_ptr<HelperProcess> Acquire(HelperSettings* settings, uint64_t* generation);
  void Return(std::unique_ptr<HelperProcess> helper, uint64_t generation);

  std::mutex mMutex;
  std::condition_variable mIdleChanged;
  HelperSettings mSettings;
  uint64_t mGeneration = 0;
  unsigned mRunning = 0;
  std::vector<std::unique_ptr<HelperProcess>> mIdle;
};

}  // namespace JXRCodec
