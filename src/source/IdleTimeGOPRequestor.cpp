#include "source/IdleTimeGOPRequestor.h"

#include <string>
#include <utility>

#include "cluster/ZelMediaCache.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {
namespace {

bool Switch(const char* key, const char* defaultValue) {
  std::string v = moxcore::debug::DebugDatabase::Instance()->GetEntry(key, defaultValue);
  return v == "1" || v == "true" || v == "TRUE" || v == "True" || v == "yes";
}

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
IdleTimeGOPRequestor::WorkerFactory& Factory() {
  static auto* f = new IdleTimeGOPRequestor::WorkerFactory();
  return *f;
}

}  // namespace

IdleTimeGOPRequestor& IdleTimeGOPRequestor::GetInstance() {
  static auto* instance = new IdleTimeGOPRequestor();  // workers may still run at exit
  return *instance;
}

void IdleTimeGOPRequestor::SetWorkerFactory(WorkerFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

void IdleTimeGOPRequestor::Start() {
  if (!Switch("ZelC.IsIdleTimeGOPRequestorEnabled", "true")) return;
  if (!Cache::IsCachingEnabled()) return;
  if (!ZelMediaSource::IsGOPEnabled()) return;
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    worker = Factory() ? Factory()() : nullptr;
  }
  if (!worker) worker = std::make_shared<Worker>();
  std::shared_ptr<Worker> old;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    old = std::exchange(mWorker, std::move(worker));
  }
}

void IdleTimeGOPRequestor::Stop() {
  std::shared_ptr<Worker> old;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    old = std::move(mWorker);
  }
}

void IdleTimeGOPRequestor::NotifyAssetActivity(const Olm::InterfaceRef<Olm::OlmUnknown>& source,
                                               moxmediatypes::TickTime time) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    worker = mWorker;
  }
  if (!worker || !source) return;
  void* raw = nullptr;
  if (source->QueryInterface(ZelMediaSource::kClassID, &raw) != Olm::kSuccess || !raw) return;
  auto concrete = Olm::InterfaceRef<ZelMediaSource>::Attach(
      static_cast<ZelMediaSource*>(static_cast<internal::ClusterMediaSource*>(raw)));
  Utils::GOPIndexPtr index =
      Utils::GetRegisteredVideoGOPIndexForAsset(concrete->GetRenderableSourceIdentifier());
  if (!index) return;
  worker->NotifyAssetShown(concrete, time, index);
}

bool IdleTimeGOPRequestor::HasWorker() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<bool>(mWorker);
}

}  // namespace ZelMedia
