/*
 * Builds a list of label and text pairs by running fixed identifiers through real media sources
 * inside a cluster that it starts and stops itself. Each source's connection and online state is
 * changed in steps, and an identity is recorded after each step. The configuration entry is added
 * last, once the cluster is down. Results come out in a fixed order, 29 in all: 16 content and
 * frame entries, 12 audio entries and one for the configuration.
 */
#pragma once
// The frame, content and audio identities over fixed inputs, computed the same
// way in the test process and in the peer, plus the render-node configuration's
// identity. Disk items are keyed by these across runs.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cluster/ZelCluster.h"
#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxcore/utility/UTF.h"
#include "source/ZelMediaSource.h"

namespace zelpeer {

using HashLines = std::vector<std::pair<std::string, std::string>>;

inline HashLines ComputeSourceHashVectors(const std::filesystem::path& scratch) {
  namespace P = ZelMediaProtocol;
  using moxcore::utility::Guid;
  using moxmediatypes::TickTime;
  // Set before the cluster starts and removed after it ends, so the entry holds for the cluster's
  // whole life.
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelMedia::InitializeZelCluster({});
  HashLines out;
  const P::RenderableSourceIdentifier named("prod", "v1", "asset", 1);
  const uint8_t locatorBytes[] = {0x10, 0x20, 0x30};
  const P::RenderableSourceIdentifier located(moxcore::utility::ImmutableString("locator-1"),
                                              Kw::BinaryData(locatorBytes, 3), 2);
  Tn::FrameFormat format;
  format.pixelFormat = Kw::kPixelFormat_BGRA_4444_8u;
  format.frameRect = {0, 0, 1920, 1080};
  format.pixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
  format.fieldType = 1;
  format.renderQuality = 4;
  const Kw::BinaryData noPrefs;
  // Only the identifier and the still flag vary between sources; the station, the Guid and the
  // zero time stay constant so that separate processes hash equal inputs.
  const auto make = [](const P::RenderableSourceIdentifier& id, bool still) {
    ZelMedia::VideoStreamDescription video;
    video.mIsStill = still;
    Olm::InterfaceRef<ZelMedia::ZelMediaSource> s;
    ZelMedia::ZelMediaSource::Create(s, id, {}, video, TickTime::TicksToTime(0),
                                     moxcore::utility::ImmutableString("station"), 1,
                                     Guid("11111111-2222-3333-4444-555555555555"));
    return s;
  };
  // Ten seconds plus 12345 ticks, so the time does not fall on a whole second.
  const TickTime t = TickTime::TicksToTime(10 * TickTime::kTicksPerSecond + 12345);
  for (const auto& [label, id] : {std::pair{"named", named}, std::pair{"located", located}}) {
    for (bool still : {false, true}) {
      auto s = make(id, still);
      const std::string base = std::string(label) + (still ? ".still" : ".moving");
      for (uint32_t state : {1u, 3u}) {
        s->SetConnectionState(state);
        out.emplace_back(base + ".content.connection" + std::to_string(state),
                         s->GetContentState().AsUTF8String());
      }
      // The loop above leaves the state at 3; frame entries are taken with it back at 1.
      s->SetConnectionState(1);
      for (uint32_t online : {100u, 101u}) {
        s->SetMediaOnlineStatus(online, false);
        out.emplace_back(base + ".frame.online" + std::to_string(online),
                         s->GetIdentifierForSourceVideo(id, t, format, noPrefs).AsUTF8String());
      }
      // Audio entries are made for moving sources only. The online status, left at 101 by the loop
      // above, goes back to 100 first.
      if (still) continue;
      s->SetMediaOnlineStatus(100, false);
      // The time is the start of the block at 65536 samples each: block 1000 at rate 2940 gives
      // 192,675,840,000 ticks. Widening block first keeps the product in 64 bits, as a 32-bit one
      // would wrap from block 65536 on.
      for (int64_t rate : {int64_t{2940}, int64_t{3200}})  // 48 and 44.1 kHz
        for (uint32_t block : {0u, 1u, 1000u})
          out.emplace_back(
              base + ".audio.rate" + std::to_string(rate) + ".block" + std::to_string(block),
              s->GetIdentifierForSourceAudio(TickTime::TicksToTime(int64_t{block} * 65536 * rate),
                                             moxmediatypes::FrameRate::Create(rate), block)
                  .AsUTF8String());
    }
  }
  ZelMedia::TerminateZelCluster();
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry("ZelMS.IsZelMediaCacheEnabled");

  const auto configPath = scratch / "render-node-config.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the configuration is read from it. The scratch directory must already exist, since
  // opening a stream does not create it.
  std::ofstream(configPath, std::ios::binary)
      << R"({"com.corvane.zel.zels.address": "zels", "com.corvane.zel.zelr.address": "zelr",
    "com.corvane.zel.ports": {"rpc": 1, "bts": 2},
    "com.corvane.zel.mountpoints": {"B": {"localPath": "/b"}, "A": {"localPath": "/a"}}})";
  auto config =
      ZelCluster::CreateRenderNodeConfiguration(moxcore::utility::UTF8to16(configPath.string()));
  // A null configuration still yields an entry, "none", so the list keeps its length.
  out.emplace_back("renderNodeConfiguration.identity",
                   config ? moxcore::utility::UTF16to8(config->RenderNodeIdentifier()) : "none");
  return out;
}

}  // namespace zelpeer
