#pragma once
// What tests' stand-ins for a media info answer of the media info's own
// interface beyond what the cluster and the sources ask of them: online from
// a flag the test sets (offline until then), everything else unsupported.
#include <atomic>
#include <string>

#include "cluster/ClusterContracts.h"
#include "kw/BinaryData.h"
#include "mediainfo/LocalMediaLocatorContext.h"

namespace zeltest {

class StandInMediaInfo : public ZelMedia::internal::ClusterMediaInfo {
 public:
  bool IsOnline() override { return mOnline.load(); }
  bool IsOffline() override { return !mOnline.load(); }
  void SetOnline(bool online) { mOnline.store(online); }

  Olm::Result GetXMP(Kw::BinaryData&) override { return Olm::kResultUnsupported; }
  Olm::Result WriteMetaDatum(const Kw::BinaryData&, bool, uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result CreateRemoteSources(const Kw::BinaryData&) override {
    return Olm::kResultUnsupported;
  }
  bool IsLocalMedia() override { return false; }
  void GetLocalMediaPath(std::u16string& out) override { out.clear(); }
  bool GetMediaLocatorContext(ZelMedia::LocalMediaLocatorContext&) override { return false; }
  void SetProduction(const ZelCL::ProductionPtr&) override {}
  ZelCL::ProductionPtr GetProduction() override { return {}; }

 private:
  std::atomic<bool> mOnline{false};
};

}  // namespace zeltest
