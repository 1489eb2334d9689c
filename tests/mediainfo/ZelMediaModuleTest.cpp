/*
 * Exercises the process-wide media module from three sides: its fixed answers and single-instance
 * lifetime, the way it turns a path into a media info, and the route that leads to it from the
 * importer factory. The path tests share a fixture that connects a cluster to a simulated node and
 * registers locator contexts with different outcomes. A test builds a path, calls the module, then
 * compares the result code, the output reference and the caller's path, and in the table test the
 * traces and assertions as well. The module is shared by the whole executable, so a reference left
 * behind by one test can break the lifetime test in another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ClusterTestPeers.h"
#include "mediainfo/ZelMediaEntryPoints.h"
#include "mediainfo/ZelMediaModule.h"
#include "olm/ClassFactory.h"
#include "ry/ImporterFactory.h"
#include "ry/MediaModule.h"
#include "source/ZelMediaUtils.h"
#include "support/HostFakes.h"

using namespace ZelMedia;
using moxcore::utility::ImmutableString;
using V = Olm::HostValue;
using InfoRef = Olm::InterfaceRef<Tn::IMediaInfo>;

namespace {

// In the module's direct answers below, kNotFound belongs to a path that is recognised but leads
// to no media. kFailure belongs to a path that is not recognised, or to a media info that could
// not be created.
constexpr Olm::Result kNotFound = Olm::kResultNotFound;
constexpr Olm::Result kFailure = Olm::kResultFailure;

// Releases what other tests of this executable may hold, so that the module's
// own count is the only one left.
void ForgetRegisteredModules() { Ry::MediaModuleRegistry::ClearForTesting(); }

TEST(ZelMediaModule, ConstantAnswers) {
  auto module = ZelMediaModule::GetModule();
  std::u16string text;
  module->GetName(text);
  EXPECT_EQ(text, u"ZelMediaSource");
  module->GetDisplayName(text);
  EXPECT_EQ(text, u"Velmora Media Source");
  // The code packs its first letter into the highest byte, so the shifts by 24, 16, 8 and 0 read
  // it from left to right: 'Z', 'L', 'M', 'M'.
  const uint32_t fourCC = module->GetFourCC();
  EXPECT_EQ(std::string({char(fourCC >> 24), char(fourCC >> 16), char(fourCC >> 8), char(fourCC)}),
            "ZLMM");
  EXPECT_EQ(module->GetModuleValue(), 1u);
  // 1 is the value GetModuleValue gives; its neighbours 0 and 2 must both be refused.
  for (uint32_t v : {0u, 1u, 2u}) EXPECT_EQ(module->IsModuleValue(v), v == 1) << v;
  EXPECT_FALSE(module->QueryModuleFlagA());
  EXPECT_FALSE(module->QueryModuleFlagB());
  EXPECT_FALSE(module->QueryModuleFlagC());
  module->ModuleNoOpA();
  module->ModuleNoOpB();

  struct Row {
    const Olm::InterfaceID& iid;
    bool answers;
  };
  const Row rows[] = {{Ry::IMediaModule::IID(), true},
                      {ZelMediaModule::kClassID, true},
                      {Olm::OlmUnknown::IID(), true},
                      {Tn::IMediaInfo::IID(), false},
                      {Ry::IMediaModuleRegistry::IID(), false}};
  for (const auto& row : rows) {
    // Starts as a non-null junk pointer, so the null expected after a refusal proves that the call
    // itself cleared it.
    void* out = reinterpret_cast<void*>(1);
    Olm::Result r = module->QueryInterfaceNoAddRef(row.iid, &out);
    if (row.answers) {
      EXPECT_EQ(r, Olm::kSuccess) << row.iid.AsUTF8String();
      // The accepted ids must lead to one and the same address. The cast picks the IMediaModule
      // part of the object, because a plain comparison with the concrete pointer could differ
      // under multiple inheritance.
      EXPECT_EQ(out, static_cast<Ry::IMediaModule*>(module.Get()));
    } else {
      EXPECT_EQ(r, Olm::kResultNoInterface) << row.iid.AsUTF8String();
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(module->GetInterfaceRef(), module);
}

// Creating an object by class id must not make a second module. Both sides are compared as
// IMediaModule pointers, so equal addresses mean the same object. Initialize has to run before the
// creation, and Shutdown undoes it at the end.
TEST(ZelMediaModule, TheRegisteredClassHandsOutTheSingleton) {
  Ry::RegisterHostClasses();
  ZelMedia::Initialize();
  auto made = Olm::CreateClassInstanceRef(kZelMediaModuleClassID);
  auto module = Olm::InterfaceRef<Ry::IMediaModule>::QueryFrom(made);
  ASSERT_TRUE(module);
  EXPECT_EQ(static_cast<Ry::IMediaModule*>(ZelMediaModule::GetModule().Get()), module.Get());
  ZelMedia::Shutdown();
}

// Follows the singleton through two lives by counting constructions. Starting from N, the two
// calls in the inner block share one construction, giving N+1. Leaving the block drops both
// references and the module goes dormant, so the next call has to construct it again, giving N+2.
TEST(ZelMediaModule, ARevivedModuleStartsWithOneReference) {
  ForgetRegisteredModules();
  ASSERT_TRUE(ZelMediaModule::IsDormantForTesting()) << "another test still holds the module";
  const uint64_t before = ZelMediaModule::ConstructionCountForTesting();
  {
    auto a = ZelMediaModule::GetModule();
    auto b = ZelMediaModule::GetModule();
    EXPECT_EQ(a, b);
    EXPECT_EQ(ZelMediaModule::ConstructionCountForTesting(), before + 1);
  }
  EXPECT_TRUE(ZelMediaModule::IsDormantForTesting());
  auto again = ZelMediaModule::GetModule();
  EXPECT_EQ(ZelMediaModule::ConstructionCountForTesting(), before + 2);
  // One reference handed out plus this one makes 2, and the Release brings it back to 1, so the
  // Reset below drops the last one. A stray count left by the revival would show here as 3 and
  // would keep the module from going dormant.
  EXPECT_EQ(again->AddRef(), 2) << "the revived object holds only the reference handed out";
  EXPECT_EQ(again->Release(), 1);
  again.Reset();
  EXPECT_TRUE(ZelMediaModule::IsDormantForTesting());
}

// A host file importer that records what it was asked and answers as set.
class RecordingFileImporter {
 public:
  // Registration happens in the constructor body, after the members with their default values are
  // set, so a request finds them ready. The callback captures `this`, so the object must stay
  // where it was built until its destructor unregisters it.
  explicit RecordingFileImporter(std::u16string accepts) : mAccepts(std::move(accepts)) {
    mToken = Ry::RegisterFileImporter(
        [this](const Ry::FileImportRequest& request, InfoRef& out) -> std::optional<Olm::Result> {
          // An empty optional says that this importer does not take the path. That differs from an
          // error result, which says that it took the file and failed.
          if (request.path != mAccepts) return std::nullopt;
          mRequests.push_back(request);
          // The request is recorded whatever the result, but a failure leaves `out` untouched. A
          // test can therefore tell whether the module itself changed the caller's reference.
          if (Olm::ResultSucceeded(mResult)) out = mAnswer;
          return mResult;
        });
  }
  // Ends the importer's effect with its scope. The failure test relies on this when it opens the
  // same file again and expects that nobody takes it.
  ~RecordingFileImporter() { Ry::UnregisterFileImporter(mToken); }
  void FailWith(Olm::Result r) { mResult = r; }
  const std::vector<Ry::FileImportRequest>& Requests() const { return mRequests; }
  InfoRef Answer() const { return mAnswer; }

 private:
  std::u16string mAccepts;
  uint64_t mToken = 0;
  Olm::Result mResult = Olm::kSuccess;
  // Made once per importer, so a test can check by identity that the module returned exactly this
  // object.
  InfoRef mAnswer{zeltest::FakeHostMediaInfo::Create().Get()};
  std::vector<Ry::FileImportRequest> mRequests;
};

// A cluster connected to the simulator, and a registry of media-locator
// contexts: remote assets, a local file, and contexts that must not open.
class MediaModulePathTest : public zeltest::NodeClusterTest {
 protected:
  // The base class is set up first, then the cluster is started on the simulator's node. Waiting
  // for the node to become available keeps the tests from racing the connection. SetUp runs before
  // each test, so the same ids are registered again, this time with the current test's file path.
  void SetUp() override {
    NodeClusterTest::SetUp();
    ASSERT_TRUE(mSim.Ok());
    mCluster = Start({mSim.Node()});
    ASSERT_TRUE(zeltest::WaitAvailable(mCluster, mSim.Uid()));
    mFile = (mDir.Path() / "clip.mov").u16string();
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // a test can open it.
    std::ofstream(mDir.Path() / "clip.mov") << "media";
    // One valid description shared by the contexts, so that their outcomes differ through the host
    // label, the file path or the id. MOD-NO-DESC is the exception, with an empty one.
    const ImmutableString desc = zeltest::Described(zeltest::AssetIdentifier()).desc;
    Register("MOD-REMOTE", {u"zelmedia://studio/media/a.mov", u"", desc});
    // Has the same host label as MOD-LOCALHOST but also a file path. That path is what sends it to
    // the host importer; MOD-LOCALHOST has none and ends as not found.
    Register("MOD-FILE", {u"zelmedia://localhost-here/media/clip.mov", mFile, desc});
    Register("MOD-LOCALHOST", {u"zelmedia://localhost-here/media/a.mov", u"", desc});
    Register("MOD-PATH-HOLDS", {u"zelmedia://studio/media/localhost-backup/a.mov", u"", desc});
    Register("MOD-NO-DESC", {u"zelmedia://studio/media/b.mov", u"", ImmutableString()});
    // What an unreadable path would have found without the guard.
    Register("", {u"zelmedia://studio/media/c.mov", u"", desc});
  }
  void TearDown() override {
    // Without this the member would keep its reference until the fixture is destroyed, which is
    // after the base class has torn down the cluster.
    mModule.Reset();
    NodeClusterTest::TearDown();
  }
  static void Register(const char* id, const Utils::MediaLocatorContext& context) {
    Utils::RegisterMediaLocatorContext(ImmutableString(id), context);
  }

  // Calls either entry point with the same arguments, apart from the trailing flag. `path` is
  // passed by reference because the module may replace it, so callers hand in a copy when they
  // want to compare afterwards.
  Olm::Result Create(InfoRef& out, std::u16string& path, bool withFlag = false) {
    if (withFlag)
      return mModule->CreateMediaInfoWithFlag(out, path, {}, mLocatorData, {}, {}, {}, {}, {}, {},
                                              {}, false, true);
    return mModule->CreateMediaInfo(out, path, {}, mLocatorData, {}, {}, {}, {}, {}, {}, {}, false);
  }
  // A media info of another class gives a default identifier, so two foreign objects would compare
  // as equal. PathCases therefore asserts the class before it compares identifiers.
  static ZelMediaProtocol::RenderableSourceIdentifier IdentifierOf(const InfoRef& info) {
    auto concrete = ZelMediaInfo::FromUnknown(info.Get());
    return concrete ? concrete->GetSourceIdentifier()
                    : ZelMediaProtocol::RenderableSourceIdentifier();
  }

  // Declared before mCluster, and members are destroyed in reverse order, so the simulator
  // outlives the fixture's reference to the cluster.
  zeltest::SimNode mSim;
  ZelMedia::ZelCluster::Ptr mCluster;
  zeltest::TempDir mDir;
  std::u16string mFile;
  // Distinct bytes that the tests look for in the opened identifier and in the importer's request.
  Kw::BinaryData mLocatorData{std::vector<uint8_t>{7, 8, 9}};
  Olm::InterfaceRef<ZelMediaModule> mModule = ZelMediaModule::GetModule();
};

// Runs a table of paths through the support check and both creating calls. Recognition and opening
// are judged separately: an unregistered locator is a supported path and still gives kNotFound,
// because support depends on the form of the text and not on what is registered.
TEST_F(MediaModulePathTest, PathCases) {
  // A null `desc` keeps the valid description that the helper supplies, while an empty string
  // replaces it with an empty one.
  const auto described = [](const ZelMediaProtocol::RenderableSourceIdentifier& id,
                            const char* desc = nullptr) {
    DescribedSourceIdentifier d = zeltest::Described(id);
    if (desc) d.desc = ImmutableString(desc);
    return WriteDescribedSourceIdentifierPath(d);
  };
  // Carries asset names and a locator at once, which makes it ambiguous; the table expects it to
  // be refused, just like an identifier with neither.
  const ZelMediaProtocol::RenderableSourceIdentifier both(
      "p", "v", "a", "LOC", Kw::BinaryData(std::vector<uint8_t>{1}), 0);
  const std::u16string validDescribed = described(zeltest::AssetIdentifier());

  struct Row {
    const char* what;
    std::u16string path;
    bool supported;
    Olm::Result result;
    const char* trace;      // a level-6 "ZelMediaModule" line the call writes
    const char* notTraced;  // one it must not write
    const char* assertion;  // the start of an assertion it reports
  };
  const Row rows[] = {
      {"registered remote locator", WriteMediaLocatorIDPath(ImmutableString("MOD-REMOTE")), true, 0,
       "Registered Media Locator : MOD-REMOTE, File Path: , zelmedia URI: zelmedia://studio",
       "No Media Locator", nullptr},
      {"unregistered locator", WriteMediaLocatorIDPath(ImmutableString("MOD-NONE")), true,
       kNotFound, "No Media Locator Context registered for MOD-NONE", "Create ZelMediaInfo",
       nullptr},
      {"raw zelmedia URL: its id reads empty", u"zelmedia://studio/media/c.mov", true, kNotFound,
       "No Media Locator Context registered for ", "Registered Media Locator", nullptr},
      {"local-host mount label", WriteMediaLocatorIDPath(ImmutableString("MOD-LOCALHOST")), true,
       kNotFound, "Registered Media Locator : MOD-LOCALHOST", "Create ZelMediaInfo", nullptr},
      {"local-host text only inside a remote path",
       WriteMediaLocatorIDPath(ImmutableString("MOD-PATH-HOLDS")), true, 0,
       "Create ZelMediaInfo from Source Identifier: ", nullptr, nullptr},
      {"registered locator with an empty description",
       WriteMediaLocatorIDPath(ImmutableString("MOD-NO-DESC")), true, kFailure,
       "Create ZelMediaInfo from Source Identifier: ", nullptr,
       "Failed to create Media Info for asset  {"},
      {"described path", validDescribed, true, 0, "Create ZelMediaInfo from Source Identifier: {",
       "Registered Media Locator", nullptr},
      {"described path, wrapped", u"{\"SerializerWrappedObject\":" + validDescribed + u"}", true, 0,
       "Create ZelMediaInfo from Source Identifier: ", nullptr, nullptr},
      {"braces only", u"{}", false, kFailure, nullptr, "Create ZelMediaInfo", nullptr},
      {"empty", u"", false, kFailure, nullptr, "Create ZelMediaInfo", nullptr},
      {"both identification forms", described(both), false, kFailure, nullptr,
       "Create ZelMediaInfo", nullptr},
      {"neither identification form", described({}), false, kFailure, nullptr,
       "Create ZelMediaInfo", nullptr},
      {"empty desc", described(zeltest::AssetIdentifier(), ""), false, kFailure, nullptr,
       "Create ZelMediaInfo", nullptr},
      {"plain file path", u"/media/a.mov", false, kFailure, nullptr, "Create ZelMediaInfo",
       nullptr},
  };
  // A real object rather than null, so that an output left alone can be told from one that was
  // cleared.
  const InfoRef sentinel(zeltest::FakeHostMediaInfo::Create().Get());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Asked before the captures start, so nothing this call writes can enter the counts below.
    EXPECT_EQ(mModule->IsMediaPathSupported(row.path), row.supported);

    // Both captures live for one row, so counts start from zero each time. They are read before
    // the flagged call further down, which could add lines of its own.
    zeltest::TraceCapture traces("ZelMediaModule=6");
    zeltest::AssertionCapture assertions;
    InfoRef out = sentinel;
    std::u16string path = row.path;
    EXPECT_EQ(Create(out, path), row.result);
    // Holds for the whole table, successes included: the caller's path is replaced only when a
    // registered local file is opened, and no row here does that.
    EXPECT_EQ(path, row.path);
    if (row.trace) {
      EXPECT_EQ(traces.Count(row.trace, "ZelMediaModule", 6), 1u);
    }
    if (row.notTraced) {
      EXPECT_EQ(traces.Count(row.notTraced, "ZelMediaModule"), 0u);
    }
    // rfind from position 0 can match nowhere but at the start, so a result of 0 means that the
    // message begins with the expected text.
    if (row.assertion) {
      // The module's own report comes after the media info's.
      EXPECT_EQ(assertions.Last().message.rfind(row.assertion, 0), 0u) << assertions.Last().message;
      EXPECT_EQ(assertions.Count(), 2u);
      EXPECT_EQ(assertions.Last().function, "ZelMedia::ZelMediaModule::CreateMediaInfo");
      EXPECT_EQ(assertions.Last().condition, "false");
      EXPECT_EQ(assertions.CountMessage("Failed to initialize ZelMediaInfo!"), 1u);
    } else {
      EXPECT_EQ(assertions.Count(), 0u);
    }

    // The flagged entry point must agree with the plain one in result, in identifier and in
    // leaving the output alone on failure. It gets its own output and path so that the first call
    // cannot influence it.
    InfoRef withFlag = sentinel;
    std::u16string flagPath = row.path;
    EXPECT_EQ(Create(withFlag, flagPath, true), row.result);

    if (row.result != 0) {
      EXPECT_EQ(out, sentinel) << "a failure leaves the caller's media info";
      EXPECT_EQ(withFlag, sentinel);
      continue;
    }
    ASSERT_TRUE(ZelMediaInfo::FromUnknown(out.Get()));
    ASSERT_TRUE(ZelMediaInfo::FromUnknown(withFlag.Get()));
    EXPECT_EQ(IdentifierOf(withFlag), IdentifierOf(out));

    // The path the media info writes opens again to the same asset.
    std::u16string written;
    // The comparison is made on identifiers, not on text, so the written path may look different
    // from the row's path as long as it leads to the same asset.
    out->GetMediaPath(written);
    EXPECT_TRUE(mModule->IsMediaPathSupported(written)) << moxcore::utility::UTF16to8(written);
    InfoRef reopened;
    EXPECT_EQ(Create(reopened, written), 0);
    EXPECT_EQ(IdentifierOf(reopened), IdentifierOf(out));
  }
}

// The identifier is put together from two sources: the id comes from the path and the data bytes
// 7, 8, 9 come from the caller's argument.
TEST_F(MediaModulePathTest, ALocatorOpensWithTheCallersLocatorData) {
  InfoRef out;
  std::u16string path = WriteMediaLocatorIDPath(ImmutableString("MOD-REMOTE"));
  ASSERT_EQ(Create(out, path), 0);
  EXPECT_EQ(IdentifierOf(out), ZelMediaProtocol::RenderableSourceIdentifier(
                                   ImmutableString("MOD-REMOTE"), mLocatorData, 0));
}

// Passes a different number in each value argument, so a swapped or lost one shows up in the
// request. The first value, V{1}, arrives as value5, while V{2} to V{5} arrive as value1 to value4
// and V{6} as value6. V{100} and V{200} match none of the checked fields, and the final true
// arrives as flag2.
TEST_F(MediaModulePathTest, ARegisteredLocalFileGoesToTheHostImporter) {
  RecordingFileImporter importer(mFile);
  InfoRef out;
  std::u16string path = WriteMediaLocatorIDPath(ImmutableString("MOD-FILE"));
  ASSERT_EQ(mModule->CreateMediaInfo(out, path, V{100}, mLocatorData, V{1}, V{2}, V{3}, V{4}, V{5},
                                     V{200}, V{6}, true),
            0);
  EXPECT_EQ(out, importer.Answer());
  EXPECT_EQ(path, mFile) << "the caller's path becomes the file's";
  ASSERT_EQ(importer.Requests().size(), 1u);
  const Ry::FileImportRequest& r = importer.Requests()[0];
  EXPECT_EQ(r.path, mFile);
  EXPECT_EQ(r.text, u"");
  EXPECT_EQ(r.value1, V{2});
  EXPECT_EQ(r.value2, V{3});
  EXPECT_EQ(r.value3, V{4});
  EXPECT_EQ(r.value4, V{5});
  EXPECT_EQ(r.data, mLocatorData);
  EXPECT_EQ(r.value5, V{1});
  EXPECT_FALSE(r.flag1);
  EXPECT_TRUE(r.flag2) << "the importer flag";
  EXPECT_EQ(r.value6, V{6});
  EXPECT_FALSE(r.flag3);
}

// Covers two ways to fail after the locator has been resolved. An importer's error comes back
// unchanged; access denied is used because it cannot be mistaken for the module's own kNotFound or
// kFailure. In both cases the path must still be the locator path, so it may be replaced only
// after a success.
TEST_F(MediaModulePathTest, AnImporterFailureLeavesMediaInfoAndPath) {
  const InfoRef sentinel(zeltest::FakeHostMediaInfo::Create().Get());
  const std::u16string locatorPath = WriteMediaLocatorIDPath(ImmutableString("MOD-FILE"));
  {
    RecordingFileImporter importer(mFile);
    importer.FailWith(Olm::kResultAccessDenied);
    InfoRef out = sentinel;
    std::u16string path = locatorPath;
    EXPECT_EQ(Create(out, path), Olm::kResultAccessDenied);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(path, locatorPath);
  }
  // No host importer takes the file.
  InfoRef out = sentinel;
  std::u16string path = locatorPath;
  EXPECT_EQ(Create(out, path), kNotFound);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(path, locatorPath);
}

TEST_F(MediaModulePathTest, TheImporterFactoryFindsTheModuleThroughTheRegistry) {
  Ry::RegisterHostClasses();
  ZelMedia::Initialize();
  auto factory = Ry::ImporterFactory::Create();
  const auto open = [&](const std::u16string& path, InfoRef& out) {
    // Starts at 99 so that the empty value checked after the call shows that the factory reset it,
    // on failed opens as well as on successful ones.
    V outValue{99};
    Olm::Result r =
        factory->CreateMediaInfo(path, u"", moxmediatypes::FrameRate::Create(1001), V{11}, V{12},
                                 V{13}, mLocatorData, {}, out, true, false, outValue, true);
    EXPECT_EQ(outValue, V{});
    return r;
  };
  InfoRef byLocator, byDescription, byFile, plain;
  EXPECT_EQ(open(WriteMediaLocatorIDPath(ImmutableString("MOD-REMOTE")), byLocator), 0);
  EXPECT_EQ(IdentifierOf(byLocator).GetMediaLocatorID(), ImmutableString("MOD-REMOTE"));
  EXPECT_EQ(open(WriteDescribedSourceIdentifierPath(zeltest::Described(zeltest::AssetIdentifier())),
                 byDescription),
            0);
  EXPECT_EQ(IdentifierOf(byDescription), zeltest::AssetIdentifier());
  // Called directly, the module answers kFailure for this path, as the table in PathCases shows.
  // Through the factory the answer becomes kNotFound.
  EXPECT_EQ(open(u"/media/a.mov", plain), kNotFound) << "no module claims a plain file path";
  EXPECT_FALSE(plain);

  // The factory's values reach the file importer where its header says.
  RecordingFileImporter importer(mFile);
  EXPECT_EQ(open(WriteMediaLocatorIDPath(ImmutableString("MOD-FILE")), byFile), 0);
  ASSERT_EQ(importer.Requests().size(), 1u);
  const Ry::FileImportRequest& r = importer.Requests()[0];
  EXPECT_EQ(r.value5, V{1001}) << "importer 1: the frame rate";
  EXPECT_EQ(r.value1, V{11});
  EXPECT_EQ(r.value2, V{12});
  EXPECT_EQ(r.value3, V{13});
  EXPECT_EQ(r.value4, V{1}) << "importer 5: the first flag";
  EXPECT_EQ(r.value6, V{1}) << "importer 6: the third flag";
  EXPECT_FALSE(r.flag2) << "the importer flag: the second flag";
  EXPECT_EQ(r.data, mLocatorData);
  ZelMedia::Shutdown();
}

}  // namespace
