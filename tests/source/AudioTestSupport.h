#pragma once
// What the audio tests of a source share: a cluster connected to the
// render-node simulator whose disk caches lie in a temporary documents
// folder, and the sources of the catalogued audio assets made against it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SourceTestSupport.h"
#include "source/ZelMediaUtils.h"

namespace zeltest {

class LiveAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mFixture = std::make_unique<SourceFixture>(LiveCluster{mDocuments.Path()});
    ASSERT_EQ(mFixture->Failure(), "");
  }
  void TearDown() override {
    if (mFixture && mFixture->Node()) mFixture->Node()->ClearScripts();
    mFixture.reset();
    Kw::ResetDataCacheHooksForTesting();
    ZelMedia::Utils::SetMostRecentLocalRenderContext({-1, 1.0, 0.0});
  }
  // A source of the catalogued asset, online.
  Olm::InterfaceRef<ZelMedia::ZelMediaSource> OnlineSource(const std::string& name) {
    auto s = mFixture->MakeCatalogSource(name);
    if (s) s->SetMediaOnlineStatus(100, false);
    return s;
  }
  SimNode& Node() { return *mFixture->Node(); }

  TempDir mDocuments;
  std::unique_ptr<SourceFixture> mFixture;
};

}  // namespace zeltest
