/*
 * Exercises the two ways a path finds its handler: modules held by the registry, which the
 * factory's CreateMediaInfo consults, and file importer callbacks, which ImportMediaInfo consults.
 * In both, registration order decides and the first one that takes the path answers. The module
 * double records its arguments so that the factory's mapping can be compared value by value.
 * Registrations are shared by the whole process, so the fixture clears the registry around each
 * test and gives back its importer tokens.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "olm/ClassFactory.h"
#include "ry/ImporterFactory.h"
#include "ry/MediaModule.h"

namespace {

using V = Olm::HostValue;

// A module that claims the paths starting with its prefix and records the
// arguments of its last CreateMediaInfo.
class PrefixModule final : public Ry::IMediaModule {
 public:
  static Olm::InterfaceRef<PrefixModule> Create(std::u16string prefix) {
    return Olm::InterfaceRef<PrefixModule>::Attach(new PrefixModule(std::move(prefix)));
  }
  // Answers with the interface's own ID, so QueryInterfaceNoAddRef needs no separate entry for
  // this class.
  static const Olm::InterfaceID& IID() { return Ry::IMediaModule::IID(); }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = iid == Ry::IMediaModule::IID() || iid == Olm::OlmUnknown::IID() ? this : nullptr;
    // The result follows from the pointer: an unknown ID leaves *out null and gives
    // kResultNoInterface.
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }
  void GetName(std::u16string& out) override { out = mPrefix; }
  void GetDisplayName(std::u16string& out) override { out = mPrefix; }
  void ModuleNoOpA() override {}
  void ModuleNoOpB() override {}
  uint32_t GetModuleValue() override { return 0; }
  bool IsModuleValue(uint32_t) override { return false; }
  uint32_t GetFourCC() override { return 0; }
  bool QueryModuleFlagA() override { return false; }
  bool QueryModuleFlagB() override { return false; }
  bool QueryModuleFlagC() override { return false; }
  Olm::Result CreateMediaInfoWithFlag(Olm::InterfaceRef<Tn::IMediaInfo>& out, std::u16string& p,
                                      V u1, const Kw::BinaryData& d, V a1, V a2, V a3, V a4, V a5,
                                      V u2, V a6, bool f, bool) override {
    // Drops the last bool and forwards, so a call through either entry point ends up in the same
    // record.
    return CreateMediaInfo(out, p, u1, d, a1, a2, a3, a4, a5, u2, a6, f);
  }
  Olm::Result CreateMediaInfo(Olm::InterfaceRef<Tn::IMediaInfo>&, std::u16string& path, V u1,
                              const Kw::BinaryData& data, V a1, V a2, V a3, V a4, V a5, V u2, V a6,
                              bool flag) override {
    // Five of the values go into one vector so that a test can compare their order in a single
    // expectation. The media info reference is left untouched.
    last = {path, u1, data, {a1, a2, a3, a4, a5}, u2, a6, flag};
    // A distinctive non-zero result: the test expects it back from the factory, which shows the
    // module's answer is passed on unchanged.
    return 0x2A;
  }
  bool IsMediaPathSupported(const std::u16string& path) override {
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
    // An empty prefix would claim every path.
    return path.rfind(mPrefix, 0) == 0;
  }

  struct Call {
    std::u16string path;
    V unused1;
    Kw::BinaryData data;
    std::vector<V> importer;
    V unused2, importer6;
    bool flag = false;
  };
  // Empty until the first call, which tells "never called" apart from a call with default
  // arguments.
  std::optional<Call> last;

 private:
  explicit PrefixModule(std::u16string prefix) : mPrefix(std::move(prefix)) {
    mOlmRefs.SetObject(this);
  }
  Olm::ReferenceCount mOlmRefs;
  std::u16string mPrefix;
};

class HostRoadsTest : public ::testing::Test {
 protected:
  // Clearing comes first so that modules left by earlier code cannot win a path, then the classes
  // are registered so that Registry() can create its instance.
  void SetUp() override {
    Ry::MediaModuleRegistry::ClearForTesting();
    Ry::RegisterHostClasses();
  }
  void TearDown() override {
    Ry::MediaModuleRegistry::ClearForTesting();
    // Tokens stay in the list even when a test has already unregistered one, so that token is
    // passed a second time here.
    for (uint64_t t : mImporters) Ry::UnregisterFileImporter(t);
  }
  static Olm::InterfaceRef<Ry::IMediaModuleRegistry> Registry() {
    return Olm::InterfaceRef<Ry::IMediaModuleRegistry>::QueryFrom(
        Olm::CreateClassInstanceRef(Ry::kMediaModuleRegistryClassID));
  }
  // An importer that takes the paths starting with the prefix and answers r.
  void AddImporter(std::u16string prefix, Olm::Result r, std::vector<std::string>* seen,
                   std::string name) {
    mImporters.push_back(Ry::RegisterFileImporter(
        [=](const Ry::FileImportRequest& request,
            Olm::InterfaceRef<Tn::IMediaInfo>&) -> std::optional<Olm::Result> {
          // Noted before the prefix check, so the list shows who was asked, not just who accepted.
          seen->push_back(name);
          // No value means "not mine, ask the next". Any value, even a failure, ends the search.
          if (request.path.rfind(prefix, 0) != 0) return std::nullopt;
          return r;
        }));
  }
  std::vector<uint64_t> mImporters;
};

TEST_F(HostRoadsTest, TheRegistryHoldsEachModuleOnceAndAsksThemInOrder) {
  auto registry = Registry();
  ASSERT_TRUE(registry);
  auto media = PrefixModule::Create(u"media:");
  auto wide = PrefixModule::Create(u"m");
  EXPECT_EQ(registry->RegisterMediaModule(Olm::InterfaceRef<Ry::IMediaModule>(media.Get())), 0);
  EXPECT_EQ(registry->RegisterMediaModule(Olm::InterfaceRef<Ry::IMediaModule>(wide.Get())), 0);
  // Registering the same module again succeeds but adds nothing, hence the size of 2 below.
  EXPECT_EQ(registry->RegisterMediaModule(Olm::InterfaceRef<Ry::IMediaModule>(media.Get())), 0);
  EXPECT_LT(registry->RegisterMediaModule({}), 0);
  ASSERT_EQ(registry->GetMediaModules().size(), 2u);

  // "media:a" starts with both "media:" and "m", so only the order of registration picks the
  // winner. "mx" matches just the second.
  EXPECT_EQ(registry->FindMediaModuleForPath(u"media:a").Get(), media.Get())
      << "the first registered module that claims the path";
  EXPECT_EQ(registry->FindMediaModuleForPath(u"mx").Get(), wide.Get());
  EXPECT_FALSE(registry->FindMediaModuleForPath(u"other"));
  EXPECT_EQ(Registry().Get(), registry.Get()) << "one registry per process";

  Ry::UnregisterHostClasses();
  EXPECT_FALSE(Registry());
}

TEST_F(HostRoadsTest, CreateMediaInfoMapsItsArgumentsOntoTheModule) {
  auto module = PrefixModule::Create(u"media:");
  Registry()->RegisterMediaModule(Olm::InterfaceRef<Ry::IMediaModule>(module.Get()));
  auto factory = Ry::ImporterFactory::Create();
  const Kw::BinaryData data(std::vector<uint8_t>{4, 5});
  Olm::InterfaceRef<Tn::IMediaInfo> out;
  // Starts at a non-default value so that the reset to V{} checked below is visible.
  V outValue{7};
  EXPECT_EQ(
      factory->CreateMediaInfo(u"media:a", u"text", moxmediatypes::FrameRate::Create(400), V{1},
                               V{2}, V{3}, data, {{u"k", u"v"}}, out, true, false, outValue, true),
      0x2A);
  ASSERT_TRUE(module->last);
  const auto& c = *module->last;
  EXPECT_EQ(c.path, u"media:a");
  EXPECT_EQ(c.data, data);
  // The frame rate of 400 comes first as a plain number, the three host values follow in order,
  // and a true arrives as V{1}. The text and the key-value pair show up in none of the recorded
  // fields.
  EXPECT_EQ(c.importer, (std::vector<V>{V{400}, V{1}, V{2}, V{3}, V{1}}));
  EXPECT_EQ(c.importer6, V{1});
  EXPECT_FALSE(c.flag);
  EXPECT_EQ(c.unused1, V{});
  EXPECT_EQ(c.unused2, V{});
  EXPECT_EQ(outValue, V{});

  EXPECT_EQ(factory->CreateMediaInfo(u"other", u"", {}, {}, {}, {}, data, {}, out, false, false,
                                     outValue, false),
            Olm::kResultNotFound);
  Ry::UnregisterHostClasses();
  EXPECT_EQ(factory->CreateMediaInfo(u"media:a", u"", {}, {}, {}, {}, data, {}, out, false, false,
                                     outValue, false),
            Olm::kResultNotFound)
      << "a host without a registry has no module";
}

TEST_F(HostRoadsTest, TheFirstFileImporterThatTakesThePathAnswers) {
  std::vector<std::string> seen;
  AddImporter(u"/a/", Olm::kResultAccessDenied, &seen, "a");
  AddImporter(u"/", 0, &seen, "root");
  AddImporter(u"/", Olm::kResultFailure, &seen, "late");
  auto factory = Ry::ImporterFactory::Create();
  const auto import = [&](const std::u16string& path) {
    Olm::InterfaceRef<Tn::IMediaInfo> out;
    return factory->ImportMediaInfo(path, u"", {}, {}, {}, {}, Kw::BinaryData(), {}, out, false,
                                    false, {}, false);
  };
  // A failing result still counts as an answer: "root" would have taken this path too, but is not
  // asked.
  EXPECT_EQ(import(u"/a/clip.mov"), Olm::kResultAccessDenied);
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  seen.clear();
  EXPECT_EQ(import(u"/b/clip.mov"), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "root"}));
  EXPECT_EQ(import(u"relative.mov"), Olm::kResultNotFound);
  Ry::UnregisterFileImporter(mImporters[1]);
  // With "root" gone the same path falls through to "late", whose failure now comes back.
  EXPECT_EQ(import(u"/b/clip.mov"), Olm::kResultFailure);
}

}  // namespace
