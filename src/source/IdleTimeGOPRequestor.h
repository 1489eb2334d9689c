#pragma once
// The process-wide requestor that renders GOPs of recently played assets into
// the disk cache while the user is idle. Its worker is made by a factory that
// the media-source subsystem installs; without one the worker is inert.
#include <functional>
#include <memory>
#include <mutex>

#include "Export.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

class ZelMediaSource;

class ZELMEDIA_EXPORT IdleTimeGOPRequestor {
 public:
  class Worker {
   public:
    virtual ~Worker() = default;
    // An asset with a registered GOP index was just rendered from; the
    // requestor's own worker decides what to prefetch from it.
    virtual void NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source,
                                  moxmediatypes::TickTime time, const Utils::GOPIndexPtr& index) {
      (void)source;
      (void)time;
      (void)index;
    }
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
  // From a source that sent a render or registered a GOP index. Only a source
  // of an asset with a registered index reaches the worker.
  void NotifyAssetActivity(const Olm::InterfaceRef<Olm::OlmUnknown>& source,
                           moxmediatypes::TickTime time);

 private:
  IdleTimeGOPRequestor() = default;
  mutable std::mutex mMutex;
  std::shared_ptr<Worker> mWorker;
};

}  // namespace ZelMedia
