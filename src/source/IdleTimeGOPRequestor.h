#pragma once
// The process-wide requestor that renders GOPs of recently played assets into
// the disk cache while the user is idle. Its worker is made by a factory that
// the media-source subsystem installs; without one the worker is inert.
#include <functional>
#include <memory>
#include <mutex>

#include "Export.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT IdleTimeGOPRequestor {
 public:
  class Worker {
   public:
    virtual ~Worker() = default;
  };
  using WorkerFactory = std::function<std::shared_ptr<Worker>()>;

  // Made on first use, safe against concurrent first calls, never destroyed.
  static IdleTimeGOPRequestor& GetInstance();
  static void SetWorkerFactory(WorkerFactory factory);

  // Makes a new worker in place of the one held, only when
  // "ZelC.IsIdleTimeGOPRequestorEnabled" and caching are on (read on every call)
  // and the sources take GOPs (ZelMediaSource::IsGOPEnabled, read once).
  void Start();
  // Takes the worker out and releases it; harmless without one.
  void Stop();
  bool HasWorker() const;

 private:
  IdleTimeGOPRequestor() = default;
  mutable std::mutex mMutex;
  std::shared_ptr<Worker> mWorker;
};

}  // namespace ZelMedia
