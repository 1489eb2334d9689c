/*
 * Holds eight codec classes to one set of component rules, driven by the table in Classes. Each
 * object is created through its factory, held as an OlmUnknown and reached again through interface
 * queries, as callers outside the library would do. The common test covers identity, reference
 * counts, codec and quality info, and the slots that must answer as unsupported. Further tests
 * look at object lifetime through a counter of destroyed codecs, at access to concrete classes by
 * GUID, and at the edges of the quality mappings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/ZelAudioBlockCodec_MP3.h"
#include "codec/ZelAudioBlockCodec_PCM.h"
#include "codec/ZelCodec.h"
#include "codec/ZelVideoFrameCodec_DCT.h"
#include "codec/ZelVideoFrameCodec_JPEG.h"
#include "codec/ZelVideoFrameCodec_JXR.h"
#include "codec/ZelVideoFrameCodec_Uncompressed.h"
#include "codec/ZelVideoGOPCodec_mcH264.h"
#include "codec/ZelVideoGOPCodec_nvH264.h"

using namespace ZelCodec;
using moxcore::utility::Guid;

namespace {

// Selects the interface through which an object is called.
enum class Kind { Frame, GOP, Audio };

// The name is both the expected codec name and the key by which CallUnsupportedSlots chooses its
// calls.
struct ClassCase {
  const char* name;
  Kind kind;
  const char* guid;
  const char* description;
  std::function<Olm::InterfaceRef<Olm::OlmUnknown>()> make;
  // When false, the quality values of the entry are ignored and the quality call is not made.
  bool hasQuality;
  QualityInfo quality;
};

// Detach and Attach pass the existing reference along, so the count stays at 1; the reference
// counts checked later rely on that.
template <class I>
Olm::InterfaceRef<Olm::OlmUnknown> AsUnknown(Olm::InterfaceRef<I> r) {
  return Olm::InterfaceRef<Olm::OlmUnknown>::Attach(r.Detach());
}

// The uncompressed and JXR entries share one GUID on purpose, so only the name and description
// tell them apart.
std::vector<ClassCase> Classes() {
  return {
      {"ZelVideoFrameCodec_Uncompressed",
       Kind::Frame,
       "43B8BC52-D767-4FEB-A0F5-68E6CACEF381",
       "Uncompressed video frame codec",
       [] { return AsUnknown(CreateVideoFrameCodec_Uncompressed()); },
       true,
       {0, 0}},
      {"ZelVideoFrameCodec_JXR",
       Kind::Frame,
       "43B8BC52-D767-4FEB-A0F5-68E6CACEF381",
       "JPEG-XR based video frame codec",
       [] { return AsUnknown(CreateVideoFrameCodec_JXR()); },
       true,
       {0, 32}},
      {"ZelVideoFrameCodec_JPEG",
       Kind::Frame,
       "15C65CD1-799F-4996-ADCF-FE912F5EA324",
       "JPEG based video frame codec",
       [] { return AsUnknown(CreateVideoFrameCodec_JPEG()); },
       true,
       {0, 32}},
      {"ZelVideoFrameCodec_DCT",
       Kind::Frame,
       "2798B524-9758-4465-B557-7B600322E2AD",
       "DCT/Huffman based video frame codec",
       [] { return AsUnknown(CreateVideoFrameCodec_DCT()); },
       false,
       {}},
      {"ZelVideoGOPCodec_mcH264",
       Kind::GOP,
       "3F51766D-CCA5-462E-A9FA-2B01A9A0BF2C",
       "Mainconcept H264 based GOP codec",
       [] { return AsUnknown(CreateVideoGOPCodec_mcH264()); },
       false,
       {}},
      {"ZelVideoGOPCodec_nvH264",
       Kind::GOP,
       "F51E3AA5-1173-45B8-B375-C7EDDFF73013",
       "HW Accelerated H264 based GOP codec",
       [] { return AsUnknown(CreateVideoGOPCodec_nvH264()); },
       false,
       {}},
      {"ZelAudioBlockCodec_MP3",
       Kind::Audio,
       "5FF3FBC6-BC7F-4A79-845F-79CE1788D969",
       "MP3 based audio block codec",
       [] { return AsUnknown(CreateAudioBlockCodec_MP3()); },
       true,
       {32, 16}},
      {"ZelAudioBlockCodec_PCM",
       Kind::Audio,
       "D457F7B4-FA63-4785-92B6-997E4916B3A9",
       "Lossless audio codec",
       [] { return AsUnknown(CreateAudioBlockCodec_PCM()); },
       true,
       {0, 0}},
  };
}

const Olm::InterfaceID& OwnInterface(Kind k) {
  return k == Kind::Frame ? IZelVideoFrameCodec::IID()
         : k == Kind::GOP ? IZelVideoGOPCodec::IID()
                          : IZelAudioBlockCodec::IID();
}
// An interface the object must refuse: audio codecs are asked for the frame interface, frame and
// GOP codecs for the audio one.
const Olm::InterfaceID& ForeignInterface(Kind k) {
  return k == Kind::Audio ? IZelVideoFrameCodec::IID() : IZelAudioBlockCodec::IID();
}

// The returned pointer carries no reference, so the caller must keep the object alive while using
// it.
template <class I>
I* Query(Olm::OlmUnknown* o) {
  void* p = nullptr;
  EXPECT_EQ(o->QueryInterfaceNoAddRef(I::IID(), &p), Olm::kSuccess);
  return static_cast<I*>(p);
}

Olm::Result CallInfo(Olm::OlmUnknown* o, Kind k, CodecInfo* info) {
  switch (k) {
    case Kind::Frame:
      return Query<IZelVideoFrameCodec>(o)->GetCodecInfo(info);
    case Kind::GOP:
      return Query<IZelVideoGOPCodec>(o)->GetCodecInfo(info);
    default:
      return Query<IZelAudioBlockCodec>(o)->GetCodecInfo(info);
  }
}

// The quality calls get 128 zero bytes, a buffer without any codec tag.
Olm::Result CallQuality(Olm::OlmUnknown* o, Kind k, QualityInfo* q) {
  static const uint8_t bytes[128] = {};
  switch (k) {
    case Kind::Frame:
      return Query<IZelVideoFrameCodec>(o)->GetQualityInfo(bytes, sizeof bytes, q);
    case Kind::GOP:
      return Query<IZelVideoGOPCodec>(o)->GetQualityInfo(bytes, sizeof bytes, q);
    default:
      return Query<IZelAudioBlockCodec>(o)->GetQualityInfo(bytes, sizeof bytes, q);
  }
}

// The slots no class or issue here implements yet, with null arguments.
std::vector<Olm::Result> CallUnsupportedSlots(Olm::OlmUnknown* o, const std::string& name) {
  std::vector<Olm::Result> r;
  // The name decides which slots are called. DCT is left out of the first four and JPEG out of
  // GetRawStream; mcH264 and MP3 match no branch and give an empty list, for which the caller
  // checks nothing.
  if (name.find("VideoFrame") != std::string::npos) {
    auto* c = Query<IZelVideoFrameCodec>(o);
    if (name != "ZelVideoFrameCodec_DCT") {
      r.push_back(c->SetCallback(nullptr));
      r.push_back(c->DecompressVideoFrameUpdate(0));
      r.push_back(c->RecompressVideoFrame(nullptr, 0, nullptr, nullptr, 0, 0, 0));
      r.push_back(c->EstimateCompressionSettings(nullptr, 0, 0, 0, {}, 0, 0));
    }
    if (name != "ZelVideoFrameCodec_JPEG") r.push_back(c->GetRawStream(nullptr, nullptr));
  } else if (name == "ZelVideoGOPCodec_nvH264") {
    auto* c = Query<IZelVideoGOPCodec>(o);
    r.push_back(c->DecompressStart(nullptr, 0, nullptr, nullptr, nullptr));
    r.push_back(c->DecompressFrame(nullptr));
    r.push_back(c->DecompressFinish());
    r.push_back(c->MP4Mux(nullptr, 0, nullptr, nullptr));
  } else if (name == "ZelAudioBlockCodec_PCM") {
    r.push_back(Query<IZelAudioBlockCodec>(o)->GetRawStream(nullptr, nullptr));
  }
  return r;
}

}  // namespace

TEST(ZelCodecObjectModel, EveryClassFollowsTheComponentRules) {
  for (const ClassCase& c : Classes()) {
    SCOPED_TRACE(c.name);
    Olm::InterfaceRef<Olm::OlmUnknown> obj = c.make();
    ASSERT_TRUE(obj);
    Olm::OlmUnknown* raw = obj.Get();

    // Own interface, class GUID and the base: the object itself, one more reference.
    const Guid classGuid(c.guid);
    // A successful query adds one reference, so the count is 2 and the extra AddRef returns 3. The
    // two Release calls bring it back to 1 for the next identifier.
    for (const Guid& iid : {OwnInterface(c.kind), classGuid, Olm::OlmUnknown::IID()}) {
      void* out = nullptr;
      ASSERT_EQ(raw->QueryInterface(iid, &out), Olm::kSuccess);
      EXPECT_EQ(static_cast<Olm::OlmUnknown*>(out), raw);
      EXPECT_EQ(raw->AddRef(), 3);
      raw->Release();
      raw->Release();
    }
    for (const Guid& iid :
         {ForeignInterface(c.kind), Guid("01234567-89AB-CDEF-0123-456789ABCDEF")}) {
      // Starts as non-null to prove that a refused query clears the output pointer.
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(raw->QueryInterface(iid, &out), Olm::kResultNoInterface);
      EXPECT_EQ(out, nullptr);
    }

    CodecInfo info{};
    // Without zeros in the array, a name written without its terminator would fail the string
    // comparison.
    std::memset(info.name, 'x', sizeof info.name);
    ASSERT_EQ(CallInfo(raw, c.kind, &info), Olm::kSuccess);
    EXPECT_EQ(info.codecId, Guid(c.guid));
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.description, c.description);
    EXPECT_STREQ(info.buildDate, "Jun 26 2013- 19:48:59");

    // 99 is not an expected value in the table, so a field left unwritten is noticed.
    QualityInfo q{99, 99};
    if (c.hasQuality) {
      EXPECT_EQ(CallQuality(raw, c.kind, &q), Olm::kSuccess);
      EXPECT_EQ(q.level, c.quality.level);
      EXPECT_EQ(q.codecConstant, c.quality.codecConstant);
    }

    for (Olm::Result r : CallUnsupportedSlots(raw, c.name)) EXPECT_EQ(r, Olm::kResultUnsupported);
  }
}

// Follows from the shared GUID: a successful query for the JXR class does not prove that the
// object is a JXR codec, so the result must not be cast to that class on this evidence alone.
TEST(ZelCodecObjectModel, JXRGuidOnAnUncompressedObjectAnswersThatObject) {
  auto codec = CreateVideoFrameCodec_Uncompressed();
  void* out = nullptr;
  ASSERT_EQ(codec->QueryInterfaceNoAddRef(ZelVideoFrameCodec_JXR::ClassID(), &out), Olm::kSuccess);
  EXPECT_EQ(out, codec.Get());
}

TEST(ZelCodecObjectModel, GetInterfaceRefAddsOneAndTheLastReleaseDestroys) {
  auto frame = CreateVideoFrameCodec_Uncompressed();
  auto* obj = static_cast<ZelVideoFrameCodec_Uncompressed*>(frame.Get());
  EXPECT_EQ(obj->GetReferenceCount(), 1);
  // The counter covers the whole process, so only differences from this value mean anything.
  const uint64_t before = GetDestroyedCodecCount();
  {
    auto second = obj->GetInterfaceRef();
    EXPECT_EQ(second.Get(), frame.Get());
    EXPECT_EQ(obj->GetReferenceCount(), 2);
  }
  // The second reference has ended with its scope, yet the first still keeps the object alive.
  EXPECT_EQ(GetDestroyedCodecCount(), before);
  frame.Reset();
  EXPECT_EQ(GetDestroyedCodecCount(), before + 1);

  // The classes that own workers or engines go the same way.
  auto gop = CreateVideoGOPCodec_mcH264();
  auto pcm = CreateAudioBlockCodec_PCM();
  auto dct = CreateVideoFrameCodec_DCT();
  gop.Reset();
  pcm.Reset();
  dct.Reset();
  // One uncompressed codec from above plus the three released here.
  EXPECT_EQ(GetDestroyedCodecCount(), before + 4);
}

TEST(ZelCodecObjectModel, ConcreteWorkerClassesAreReachedThroughTheirClassGuid) {
  auto dct = CreateVideoFrameCodec_DCT();
  void* out = nullptr;
  ASSERT_EQ(dct->QueryInterfaceNoAddRef(ZelVideoFrameCodec_DCT::ClassID(), &out), Olm::kSuccess);
  // A void pointer has lost its type, so it goes back to the interface first and only then down to
  // the concrete class.
  auto* concrete = static_cast<ZelVideoFrameCodec_DCT*>(static_cast<IZelVideoFrameCodec*>(out));
  EXPECT_GE(concrete->GetWorkerCount(), 1);
}

TEST(ZelCodecObjectModelQualityMapping, BandEdges) {
  struct Case {
    int32_t q;
    uint32_t level;
  };
  // A higher quality gives a lower level. Levels are held at 16 from 98 upwards and jump from 48
  // at quality 40 to 64 below it, negative input included.
  for (Case c : {Case{100, 16},
                 {98, 16},
                 {97, 17},
                 {90, 24},
                 {80, 32},
                 {79, 33},
                 {40, 48},
                 {39, 64},
                 {0, 64},
                 {-5, 64}})
    EXPECT_EQ(DCTLumaQualityToLevel(c.q), c.level) << c.q;
  // This mapping reaches level 16 already at quality 80, where the luma mapping above still gives
  // 32; from 40 downwards the two agree.
  for (Case c : {Case{100, 16}, {80, 16}, {79, 18}, {65, 32}, {64, 33}, {40, 48}, {39, 64}})
    EXPECT_EQ(H264QualityToLevel(c.q), c.level) << c.q;
}
