#pragma once
// The process-wide requestor that renders GOPs of recently shown assets into
// the disk cache while the user is idle. Start makes its worker; a factory
// installed by a test stands in for it.
#include <functional>
#include <memory>
#include <mutex>

#include "Export.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "ry/RenderFrameClient.h"
#include "source/ZelMediaUtils.h"

namespace ZelMedia {

class ZelMediaSource;

class ZELMEDIA_EXPORT IdleTimeGOPRequestor {
 public:
  class Worker {
   public:
    virtual ~Worker() = default;
    // An asset with a registered GOP index was just rendered from; the
    // worker decides what to prefetch from it.
    virtual void NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source,
                                  moxmediatypes::TickTime time, const Utils::GOPIndexPtr& index) {
      (void)source;
      (void)time;
      (void)index;
    }
    // The user did something: idleness starts again from now.
    virtual void NotifyNotIdle() {}
    // Runs one tick on the worker's own executor now and waits for it.
    virtual void TickForTesting() {}
  };
  using WorkerFactory = std::function<std::shared_ptr<Worker>()>;

  // The worker as a component: what it is told, and the client its GOP
  // requests end through.
  class IPrivateData : public Olm::OlmUnknown {
   public:
    static const Olm::InterfaceID& IID();
    virtual void NotifyAssetShown(const Olm::InterfaceRef<ZelMediaSource>& source,
                                  moxmediatypes::TickTime time,
                                  const Utils::GOPIndexPtr& index) = 0;
    virtual void NotifyNotIdle() = 0;
    virtual Olm::InterfaceRef<Ry::IRenderFrameClient> GetRenderFrameClient() = 0;
  };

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
  // From the host, on user activity. Nothing without a worker.
  void NotifyNotIdle();
  // The held worker's tick, run now on its executor; returns when it has run.
  void TickForTesting();

 private:
  IdleTimeGOPRequestor() = default;
  std::shared_ptr<Worker> CurrentWorker() const;
  mutable std::mutex mMutex;
  std::shared_ptr<Worker> mWorker;
};

}  // namespace ZelMedia
