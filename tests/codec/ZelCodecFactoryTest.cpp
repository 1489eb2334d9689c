/*
 * Checks which codec object the factory functions hand out. Frame and audio codecs are picked from
 * a four-byte tag in the buffer, and GOP codecs from the requested mode and size together with the
 * state of the hardware encoder service. That service is shared by the whole process, so its test
 * depends on a strict order of shutdown, failed start and shutdown again. The objects are
 * recognised by the name or GUID in their codec info, and new ones must hold exactly one
 * reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "codec/CodecObject.h"
#include "codec/ZelCodec.h"
#include "codec/nvenc/NVidiaH264Service.h"

using namespace ZelCodec;
using moxcore::utility::Guid;

namespace {

template <class I>
Guid CodecId(const Olm::InterfaceRef<I>& codec) {
  CodecInfo info{};
  EXPECT_EQ(codec->GetCodecInfo(&info), Olm::kSuccess);
  return info.codecId;
}
template <class I>
std::string CodecName(const Olm::InterfaceRef<I>& codec) {
  CodecInfo info{};
  codec->GetCodecInfo(&info);
  return info.name;
}

// Release returns the count that remains, so a balanced AddRef and Release reads it without
// changing it.
template <class I>
int32_t RefCount(const Olm::InterfaceRef<I>& codec) {
  codec->AddRef();
  return codec->Release();
}

}  // namespace

TEST(ZelCodecFactory, FrameCodecByBufferTag) {
  struct Case {
    int size;
    const char* tag;
    const char* codec;
  };
  // The tag sits at offset 96 and is compared with case. It counts only when at least one byte
  // follows it: 96 + 4 = 100 bytes are too few and 101 are enough. Whatever is not recognised, a
  // negative size included, yields the uncompressed codec.
  const Case cases[] = {
      {100, "DCTx", "ZelVideoFrameCodec_Uncompressed"},
      {101, "DCTx", "ZelVideoFrameCodec_DCT"},
      {101, "DCTX", "ZelVideoFrameCodec_Uncompressed"},
      {101, "dctx", "ZelVideoFrameCodec_Uncompressed"},
      {200, "JXRx", "ZelVideoFrameCodec_JXR"},
      {200, "JPEG", "ZelVideoFrameCodec_JPEG"},
      {200, "jpeg", "ZelVideoFrameCodec_Uncompressed"},
      {200, "ZRAW", "ZelVideoFrameCodec_Uncompressed"},
      {-1, "DCTx", "ZelVideoFrameCodec_Uncompressed"},
      {0, "DCTx", "ZelVideoFrameCodec_Uncompressed"},
  };
  for (const Case& c : cases) {
    // The buffer is larger than most stated sizes, so the result must follow from the size
    // argument.
    std::vector<uint8_t> buf(200, 0);
    std::memcpy(buf.data() + 96, c.tag, 4);
    auto codec = CreateVideoFrameCodec(buf.data(), c.size);
    ASSERT_TRUE(codec);
    EXPECT_EQ(CodecName(codec), c.codec) << c.tag << " " << c.size;
    EXPECT_EQ(RefCount(codec), 1);
  }
}

TEST(ZelCodecFactory, AudioCodecByBufferTag) {
  struct Case {
    int size;
    const char* tag;
    const char* codec;  // null: empty reference
  };
  // Here the tag is at offset 0, so 5 bytes is the smallest accepted size. There is no fallback
  // codec: anything else gives an empty reference.
  const Case cases[] = {
      {4, "PCMx", nullptr},
      {5, "PCMx", "ZelAudioBlockCodec_PCM"},
      {5, "MP3x", "ZelAudioBlockCodec_MP3"},
      {64, "MP3X", nullptr},
      {64, "pcmx", nullptr},
      {64, "JPEG", nullptr},
      {-3, "PCMx", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(64, 0);
    std::memcpy(buf.data(), c.tag, 4);
    auto codec = CreateAudioBlockCodec(buf.data(), c.size);
    if (!c.codec) {
      EXPECT_FALSE(codec) << c.tag << " " << c.size;
      continue;
    }
    ASSERT_TRUE(codec);
    EXPECT_EQ(CodecName(codec), c.codec);
    EXPECT_EQ(RefCount(codec), 1);
  }
}

TEST(ZelCodecFactory, EachCallGivesADistinctObjectWithOneReference) {
  std::set<void*> seen;
  std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> all;  // alive, so no address is reused
  for (int i = 0; i < 3; ++i) {
    // A generic lambda, as the factories return references to different interfaces.
    auto keep = [&](auto ref) {
      ASSERT_TRUE(ref);
      EXPECT_EQ(RefCount(ref), 1);
      EXPECT_TRUE(seen.insert(ref.Get()).second);
      all.push_back(Olm::InterfaceRef<Olm::OlmUnknown>(ref.Get()));
    };
    keep(CreateVideoFrameCodec_Uncompressed());
    keep(CreateVideoFrameCodec_DCT());
    keep(CreateVideoFrameCodec_JXR());
    keep(CreateVideoFrameCodec_JPEG());
    keep(CreateAudioBlockCodec_MP3());
    keep(CreateAudioBlockCodec_PCM());
    keep(CreateVideoGOPCodec_mcH264());
  }
}

// Every test machine lacks the hardware encoder library.
TEST(ZelCodecFactory, GOPSelectionAndTheServiceSequence) {
  // Puts the service into its stopped state, whatever ran before in this process.
  ASSERT_EQ(ShutdownService(), 0);
  const Guid nv("F51E3AA5-1173-45B8-B375-C7EDDFF73013"), mc("3F51766D-CCA5-462E-A9FA-2B01A9A0BF2C");
  struct Case {
    uint32_t mode;
    int32_t w, h;
    bool hardware;
  };
  // Hardware is chosen for mode 0 between 32x32 and 1920x1080, both included. 1280x721 is within
  // those bounds but has an odd height and goes to the other codec.
  const Case cases[] = {{0, 1920, 1080, true},  {0, 32, 32, true},      {0, 1920, 1088, false},
                        {0, 1921, 1080, false}, {0, 1280, 721, false},  {0, 31, 32, false},
                        {1, 1920, 1080, false}, {0, -1920, 1080, false}};
  auto pick = [&](const Case& c) {
    GOPSettings s{};
    s.mode = c.mode;
    s.width = c.w;
    s.height = c.h;
    auto codec = CreateVideoGOPCodec(&s);
    EXPECT_TRUE(codec);
    return codec ? CodecId(codec) : Guid();
  };
  for (const Case& c : cases) EXPECT_EQ(pick(c), c.hardware ? nv : mc) << c.w << "x" << c.h;

  // Before any start the hardware codec is handed out untested. Once a start has failed, selection
  // avoids it and direct creation returns an empty reference; a second start reports a different
  // error. Shutdown clears this memory of the failure.
  EXPECT_EQ(StartServiceW(), int(0xA0430005));
  EXPECT_EQ(NVidiaH264Codec::Service::Instance().GetState(), 1u);
  EXPECT_EQ(pick(cases[0]), mc);
  EXPECT_FALSE(CreateVideoGOPCodec_nvH264());
  EXPECT_EQ(StartServiceW(), int(0xA043001A));
  EXPECT_EQ(ShutdownService(), 0);
  EXPECT_EQ(NVidiaH264Codec::Service::Instance().GetState(), 0u);
  auto again = CreateVideoGOPCodec_nvH264();
  ASSERT_TRUE(again);
  EXPECT_EQ(RefCount(again), 1);
  EXPECT_EQ(pick(cases[0]), nv);
}
