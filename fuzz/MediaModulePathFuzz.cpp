// A media path from the host's project file, as UTF-16 (two bytes per unit,
// little-endian): the module answers whether it is its own and what opening it
// gives, with only result codes coming out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cluster/ZelCluster.h"
#include "mediainfo/ZelMediaModule.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/debug/DebugDatabase.h"
#include "source/ZelMediaUtils.h"
#include "zelcl/ZelCL.h"

namespace {

// Builds the process-wide state that the inputs share. The cache setting is entered before the
// cluster starts, and one description is serialized once and handed to three of the four locator
// contexts. The return value only lets a static initializer run this.
bool StartOnce() {
  moxcore::debug::DebugDatabase::Instance()->SetEntry("ZelMS.IsZelMediaCacheEnabled", "false");
  ZelCL::Initialize();
  ZelMedia::InitializeZelCluster({});
  ZelMedia::ZelMediaSourceDescription d;
  d.mStreamGroups = {{u"Main", 0, 0}};
  d.mVideoStreams.resize(1);
  d.mVideoStreams[0].mVideoFrameRect = {0, 0, 640, 360};
  d.mAudioStreams.resize(1);
  d.mAudioStreams[0].mAudioChannelLayout = {{1}, {2}};
  const moxcore::utility::ImmutableString desc(ZelMedia::ToSerializerWrappedJSON(d));
  using moxcore::utility::ImmutableString;
  using ZelMedia::Utils::RegisterMediaLocatorContext;
  // The four contexts differ in host, second field and description, so an input naming one of
  // these IDs can reach different outcomes: no file path, a path to a file that should not exist,
  // or no description at all.
  RegisterMediaLocatorContext(ImmutableString("FUZZ-REMOTE"),
                              {u"zelmedia://studio/media/a.mov", u"", desc});
  RegisterMediaLocatorContext(ImmutableString("FUZZ-LOCALHOST"),
                              {u"zelmedia://localhost-here/media/a.mov", u"", desc});
  RegisterMediaLocatorContext(ImmutableString("FUZZ-FILE"),
                              {u"zelmedia://localhost-here/a.mov", u"/no/such/a.mov", desc});
  RegisterMediaLocatorContext(ImmutableString("FUZZ-NO-DESC"),
                              {u"zelmedia://studio/media/b.mov", u"", ImmutableString()});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = StartOnce();
  (void)started;
  std::u16string path;
  // The bound i + 1 < size drops an odd last byte: the bytes 41 00 2F give the single unit 0x0041,
  // and a one-byte input gives an empty path.
  for (size_t i = 0; i + 1 < size; i += 2)
    path.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  try {
    auto module = ZelMedia::ZelMediaModule::GetModule();
    const bool supported = module->IsMediaPathSupported(path);
    Olm::InterfaceRef<Tn::IMediaInfo> info;
    // The call gets its own copy, because path must stay as it was for the comparison after a
    // failure.
    std::u16string inOut = path;
    Olm::Result result = module->CreateMediaInfo(info, inOut, {}, Kw::BinaryData(), {}, {}, {}, {},
                                                 {}, {}, {}, false);
    // Success needs both an info and a path the module called supported. The reverse is not
    // demanded, as a supported path may still fail to open; a failure must then be negative, leave
    // info null and leave the path text unchanged.
    if (result == Olm::kSuccess) {
      if (!info || !supported) std::abort();
    } else if (result >= 0 || info || inOut != path) {
      std::abort();
    }
  } catch (...) {
    std::abort();
  }
  return 0;
}
