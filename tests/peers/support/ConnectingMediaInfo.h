#pragma once
// A media info in miniature, for the source tests and the demo: it registers
// with the cluster, mirrors its connection state into its sources, preflights
// its first source and hands the result on, fans asset-wide reports out and
// connects again when the cluster asks.
#include <functional>
#include <mutex>
#include <vector>

#include "StandInMediaInfo.h"
#include "cluster/ClusterContracts.h"
#include "cluster/ZelCluster.h"
#include "cluster/ZelMediaMetaData.h"
#include "cluster/ZelMediaQualityOfService.h"
#include "moxcore/utility/Guid.h"
#include "olm/OlmUnknown.h"
#include "source/ZelMediaSource.h"

namespace zeltest {

class ConnectingMediaInfo final : public StandInMediaInfo {
 public:
  using SourceRef = Olm::InterfaceRef<ZelMedia::ZelMediaSource>;

  static Olm::InterfaceRef<ConnectingMediaInfo> Create(
      ZelMedia::ZelCluster::Ptr cluster, ZelMediaProtocol::RenderableSourceIdentifier id) {
    return Olm::InterfaceRef<ConnectingMediaInfo>::Attach(
        new ConnectingMediaInfo(std::move(cluster), std::move(id)));
  }
  static const Olm::InterfaceID& IID() { return kClassID; }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == kClassID) {
      *out = static_cast<ClusterMediaInfo*>(this);
    } else if (iid == ZelMedia::IZelMediaInfo::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Olm::OlmUnknown*>(static_cast<ZelMedia::IZelMediaInfo*>(this));
    } else if (iid == Olm::IWeakReferenceCapable::IID()) {
      *out = static_cast<Olm::IWeakReferenceCapable*>(this);
    } else {
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    return Olm::kSuccess;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }
  ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() override {
    return mIdentifier;
  }
  // Offline whatever the base's flag says; the rest of the media info's own
  // interface is the base's.
  bool IsOnline() override { return false; }
  bool IsOffline() override { return true; }

  // Its sources are made under this Guid.
  const moxcore::utility::Guid& Id() const { return mGuid; }

  // Held weakly: a test releases a source to see what its release does.
  void AddSource(const SourceRef& source) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSources.push_back(source->GetWeakReference());
  }

  // 2, the registration, and 3 with the first source's preflight when the
  // cluster named a node. False when it named none.
  bool Connect() {
    SetConnectionState(2);
    ZelMedia::ZelCluster::RPCClientPtr rpc =
        mCluster ? mCluster->AddSource(GetWeakReference(), mGuid) : nullptr;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mRegistrations;
    }
    if (!rpc) return false;
    SetConnectionState(3);
    std::vector<SourceRef> sources = Sources();
    if (sources.empty()) return true;
    SourceRef first = sources.front();
    const Olm::WeakReference weak = GetWeakReference();
    mCluster->PostTask([first, weak] {
      first->PreflightSource([weak](const ZelMediaProtocol::ZelMediaMetaData& metadata) {
        if (auto self = weak.ResolveAs<ZelMedia::internal::ClusterMediaInfo>())
          static_cast<ConnectingMediaInfo*>(self.Get())->PreflightCompleted(metadata);
      });
    });
    return true;
  }

  void Reconnect() override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mReconnects;
    }
    SetConnectionState(1);
    Connect();
  }

  void UpdateQualityOfService(const ZelMediaProtocol::ZelMediaQualityOfService& report) override {
    for (const SourceRef& source : Sources()) source->UpdateQualityOfService(report, false);
  }

  void SetConnectionState(ZelMedia::ConnectionState state) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStates.push_back(state);
    }
    for (const SourceRef& source : Sources()) source->SetConnectionState(state);
  }

  // What the tests watch: every state set, in order; the registrations,
  // reconnects and preflight results seen.
  std::vector<ZelMedia::ConnectionState> States() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStates;
  }
  int Registrations() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRegistrations;
  }
  int Reconnects() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReconnects;
  }
  std::vector<ZelMediaProtocol::ZelMediaMetaData> Preflights() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPreflights;
  }

 private:
  ConnectingMediaInfo(ZelMedia::ZelCluster::Ptr cluster,
                      ZelMediaProtocol::RenderableSourceIdentifier id)
      : mCluster(std::move(cluster)),
        mIdentifier(std::move(id)),
        mGuid(moxcore::utility::Guid::CreateUnique()) {
    mOlmRefs.SetObject(static_cast<ZelMedia::IZelMediaInfo*>(this));
  }
  ~ConnectingMediaInfo() override {
    if (mCluster) mCluster->RemoveSource(mGuid);
  }

  std::vector<SourceRef> Sources() {
    std::vector<Olm::WeakReference> weak;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      weak = mSources;
    }
    std::vector<SourceRef> out;
    for (const auto& w : weak)
      if (auto s = w.ResolveAs<ZelMedia::internal::ClusterMediaSource>())
        out.push_back(SourceRef(static_cast<ZelMedia::ZelMediaSource*>(s.Get())));
    return out;
  }

  void PreflightCompleted(const ZelMediaProtocol::ZelMediaMetaData& metadata) {
    for (const SourceRef& source : Sources()) {
      source->SetRemotePixelTypes(metadata.pixelFormats);
      source->SetMediaOnlineStatus(metadata.mediaOnlineStatus, false);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mPreflights.push_back(metadata);
  }

  Olm::ReferenceCount mOlmRefs;
  ZelMedia::ZelCluster::Ptr mCluster;
  const ZelMediaProtocol::RenderableSourceIdentifier mIdentifier;
  const moxcore::utility::Guid mGuid;
  std::mutex mMutex;
  std::vector<Olm::WeakReference> mSources;
  std::vector<ZelMedia::ConnectionState> mStates;
  std::vector<ZelMediaProtocol::ZelMediaMetaData> mPreflights;
  int mRegistrations = 0;
  int mReconnects = 0;
};

}  // namespace zeltest
