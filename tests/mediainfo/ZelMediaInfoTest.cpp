/*
 * Checks how a media info object behaves in three forms: remote, built from a source identifier;
 * local, around a host media info; and wrapper, around another object of its own kind. The object
 * tests share a cluster started without nodes and use Access to build objects and set states that
 * would otherwise need a connection. A fake host media info records the calls it gets, which lets
 * the tables tell an object's own answer from a forwarded one. Document identity is compared with
 * fixed values here and again in a second process. The last test adds a simulated node and drops
 * the final reference, so anything it needs afterwards is copied or held weakly first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MediaInfoTestSupport.h"
#include "cluster/ClusterTestPeers.h"
#include "support/HostFakes.h"

using namespace ZelMedia;
using internal::MediaInfoTestAccess;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;
using zeltest::FakeHostMediaInfo;

namespace {

using Access = MediaInfoTestAccess;
using InfoRef = Olm::InterfaceRef<ZelMediaInfo>;

// LOCAL-ID comes back in the local answers for the media path, the locator context and the source
// identifier. It differs from the locator in the description that Local() passes, so those rows
// show which of the two was used.
LocalMediaLocatorContext SomeContext() {
  return {ImmutableString("LOCAL-ID"), Guid("0F0F0F0F-0000-4000-8000-0000000000D1"),
          Guid("0F0F0F0F-0000-4000-8000-0000000000C1"),
          ImmutableString("zelmedia://localhost-x/fake/media.mov")};
}

// Asks for one interface and gives the reference straight back, so probing leaves the reference
// count as it was. It also holds QueryInterface to its contract: a pointer comes out exactly when
// the call succeeds, and a refusal is kResultNoInterface and no other error.
bool Offers(ZelMediaInfo& info, const Olm::InterfaceID& iid) {
  void* out = nullptr;
  Olm::Result r = info.QueryInterface(iid, &out);
  if (r == Olm::kSuccess) static_cast<Olm::OlmUnknown*>(out)->Release();
  EXPECT_EQ(r == Olm::kSuccess, out != nullptr);
  if (r != Olm::kSuccess) {
    EXPECT_EQ(r, Olm::kResultNoInterface);
  }
  return r == Olm::kSuccess;
}

// Without nodes: the objects are made and asked, never connected.
class MediaInfoObjectTest : public zeltest::NodeClusterTest {
 protected:
  void SetUp() override {
    NodeClusterTest::SetUp();
    // The base SetUp has to run before Start. The empty node list means nothing can connect, so
    // connection states are set by hand through Access.
    mCluster = Start({});
  }
  InfoRef Remote(
      const ZelMediaProtocol::RenderableSourceIdentifier& id = zeltest::LocatorIdentifier()) {
    return Access::MakeRemote(zeltest::Described(id), mCluster);
  }
  // The local object gets the same description as Remote(), as UTF-8 text. That is why stream
  // counts, stream groups and the group title have equal answers for both forms in the operations
  // table.
  InfoRef Local(const Olm::InterfaceRef<FakeHostMediaInfo>& fake) {
    return Access::MakeLocal(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()), SomeContext(),
                             zeltest::Described(zeltest::LocatorIdentifier()).desc.UTF8(),
                             mCluster);
  }
  ZelMedia::ZelCluster::Ptr mCluster;
};

TEST_F(MediaInfoObjectTest, QueryInterfaceAnswersByFormAndWhatTheWrappedMediaOffers) {
  // The order matters: position n here is letter n of each expected string below. A new id needs a
  // new letter at the same place in every row.
  const std::vector<Olm::InterfaceID> ids = {Olm::IWeakReferenceCapable::IID(),
                                             Tn::IMediaInfo::IID(),
                                             Tn::IMediaFile::IID(),
                                             Tn::IMediaMetaData::IID(),
                                             Tn::IMediaAnalysis::IID(),
                                             Ry::IMediaTrim::IID(),
                                             Tn::ICircularDependencyOwner::IID(),
                                             IZelMediaInfo::IID(),
                                             ZelMediaInfo::kClassID,
                                             Olm::OlmUnknown::IID(),
                                             Guid("0F0F0F0F-0000-4000-8000-00000000FFFF")};
  struct Row {
    const char* what;
    // Deferred, so that each row builds its object inside the loop, after the fake of the previous
    // row has been dropped.
    std::function<InfoRef()> make;
    std::string offered;  // one letter per id above
  };
  // Filled by the local rows when their make runs and null for the others, which is how the loop
  // knows whether there is a reference count to check.
  Olm::InterfaceRef<FakeHostMediaInfo> fake;
  // Returns a maker for one set of host interfaces. The set is captured by value because the
  // parameter is gone by the time the maker runs; the fake is captured by reference so that the
  // loop sees the new one.
  auto local = [&](unsigned interfaces) {
    return [&, interfaces] {
      fake = FakeHostMediaInfo::Create(zeltest::FakeAnswering(interfaces));
      return Local(fake);
    };
  };
  // Letters three to seven are the ones that vary. For a local object they follow the host: with
  // trim alone the string is YYNNNYNYYYN, where the sixth letter is IMediaTrim. A remote object
  // offers file and analysis by itself, and metadata, the fourth letter, only once its metadata
  // flag is set. The last id belongs to no interface and must be refused in every row.
  const Row rows[] = {
      {"remote before any preflight", [&] { return Remote(); }, "YYYNYNNYYYN"},
      {"remote with metadata",
       [&] {
         InfoRef r = Remote();
         Access::SetHasMetaData(r, true);
         return r;
       },
       "YYYYYNNYYYN"},
      {"local, host offers none", local(0), "YYNNNNNYYYN"},
      {"local, host offers all", local(zeltest::kFakeAllInterfaces), "YYYYYYYYYYN"},
      {"local, file alone", local(zeltest::kFakeFile), "YYYNNNNYYYN"},
      {"local, metadata alone", local(zeltest::kFakeMetaData), "YYNYNNNYYYN"},
      {"local, analysis alone", local(zeltest::kFakeAnalysis), "YYNNYNNYYYN"},
      {"local, trim alone", local(zeltest::kFakeTrim), "YYNNNYNYYYN"},
      {"local, circular alone", local(zeltest::kFakeCircular), "YYNNNNYYYYN"},
      {"wrapper of a remote media info", [&] { return Access::MakeWrapper(Remote(), nullptr); },
       "YYYNYNNYYYN"},
  };
  for (const Row& row : rows) {
    fake.Reset();
    InfoRef info = row.make();
    // Taken after the object is built, so the references it holds on the fake are part of the
    // baseline and only a leak from probing can change the count.
    const int32_t fakeRefs = fake ? fake->RefCount() : 0;
    std::string got;
    for (const auto& iid : ids) got += Offers(*info, iid) ? 'Y' : 'N';
    EXPECT_EQ(got, row.offered) << row.what;
    // A probe of the wrapped media keeps nothing.
    if (fake) {
      EXPECT_EQ(fake->RefCount(), fakeRefs) << row.what;
    }
  }
}

TEST_F(MediaInfoObjectTest, ClassIDAndUnknownReachTheObjectItselfFromEveryInterface) {
  InfoRef info = Remote();
  // Each query below starts from the interface the previous one returned, so the identity is
  // tested across a chain of interfaces and not just from the object's own pointer.
  auto meta =
      Olm::InterfaceRef<Tn::IMediaFile>::QueryFrom(static_cast<Tn::IMediaInfo*>(info.Get()));
  ASSERT_TRUE(meta);
  EXPECT_EQ(ZelMediaInfo::FromUnknown(meta.Get()).Get(), info.Get());
  auto zel = Olm::InterfaceRef<IZelMediaInfo>::QueryFrom(meta.Get());
  EXPECT_EQ(ZelMediaInfo::FromUnknown(zel.Get()).Get(), info.Get());
  // The cast brings both sides to the same pointer type. Base subobjects of one object can have
  // different addresses, so raw interface pointers would not be comparable.
  auto cluster = Olm::InterfaceRef<internal::ClusterMediaInfo>::QueryFrom(zel.Get());
  EXPECT_EQ(static_cast<ZelMediaInfo*>(cluster.Get()), info.Get());
}

// Each operation's answer as text; a local media info shows the call the host
// media info recorded instead, and a wrapper whose own description was cleared
// shows that kind A went to the wrapped object.
TEST_F(MediaInfoObjectTest, OperationsAnswerOwnOrForwardByKind) {
  using Call = std::function<std::string(ZelMediaInfo&)>;
  const std::string video = Kw::kMediaType_Video.AsUTF8String();
  const std::string audio = Kw::kMediaType_Audio.AsUTF8String();
  // Three bytes long, which matches the 3 in the call recorded for CreateSource; none of the bytes
  // is itself a 3.
  const Kw::BinaryData prefs(std::vector<uint8_t>{4, 4, 4});
  auto text = [](const std::u16string& s) { return moxcore::utility::UTF16to8(s); };
  struct Row {
    const char* op;
    Call call;
    std::string remote;     // remote and wrapper answer
    std::string localCall;  // recorded by the host media info; empty: own answer
    std::string localAnswer;
  };
  // Remote objects use the default locator identifier, so their media path is expected to be the
  // locator form of LOC-1.
  const std::string locatorPath = text(WriteMediaLocatorIDPath("LOC-1"));
  // Some rows record a call other than the one made. IsOnline reaches the host as IsOffline and
  // inverts the result, so a host answer of 0 becomes 1. SetValueA arrives as SetValueB carrying
  // only the second argument. A stream count for a type that is neither video nor audio is 3,
  // equal to 1 video plus 2 audio.
  const Row rows[] = {
      {"GetStreamCount video",
       [&](ZelMediaInfo& i) { return std::to_string(i.GetStreamCount(Kw::kMediaType_Video)); }, "1",
       "", "1"},
      {"GetStreamCount audio",
       [&](ZelMediaInfo& i) { return std::to_string(i.GetStreamCount(Kw::kMediaType_Audio)); }, "2",
       "", "2"},
      {"GetStreamCount other",
       [&](ZelMediaInfo& i) { return std::to_string(i.GetStreamCount(Guid())); }, "3", "", "3"},
      {"GetSource",
       [&](ZelMediaInfo& i) {
         Olm::InterfaceRef<Kw::ISource> s;
         i.GetSource(s, Kw::kMediaType_Audio, 1);
         return std::string(s ? "source" : "none");
       },
       "source", "GetSource(" + audio + ",1)", "none"},
      {"GetStreamGroupCount",
       [&](ZelMediaInfo& i) { return std::to_string(i.GetStreamGroupCount()); }, "2", "", "2"},
      {"GetStreamGroup",
       [&](ZelMediaInfo& i) {
         // Both start at 5 to show that both get written. Group 1 has audio stream 1 and no video,
         // so the pair becomes 1 and kStreamIndex_None.
         uint64_t a = 5, v = 5;
         i.GetStreamGroup(1, a, v);
         return std::to_string(a) + "," + std::to_string(v);
       },
       "1," + std::to_string(kStreamIndex_None), "", "1," + std::to_string(kStreamIndex_None)},
      {"GetClassID",
       [&](ZelMediaInfo& i) {
         Guid g;
         i.GetClassID(g);
         return g.AsUTF8String();
       },
       ZelMediaInfo::kClassID.AsUTF8String(), "", ZelMediaInfo::kClassID.AsUTF8String()},
      {"GetMediaPath",
       [&](ZelMediaInfo& i) {
         std::u16string p;
         i.GetMediaPath(p);
         return text(p);
       },
       locatorPath, "", text(WriteMediaLocatorIDPath("LOCAL-ID"))},
      {"GetStreamGroupTitle",
       [&](ZelMediaInfo& i) {
         std::u16string t = u"x";
         i.GetStreamGroupTitle(t, 1);
         return text(t);
       },
       "Commentary", "", "Commentary"},
      {"GetAuxiliaryText",
       [&](ZelMediaInfo& i) {
         // Starts non-empty, since the expected empty string would otherwise also pass if the call
         // left its argument alone.
         std::u16string t = u"x";
         static_cast<Tn::IMediaInfo&>(i).GetAuxiliaryText(t);
         return text(t);
       },
       "", "", ""},
      {"GetAuxiliaryData",
       [&](ZelMediaInfo& i) {
         // Starts with one byte, so a size of 0 proves that the buffer was emptied and a size of 2
         // that the host's data replaced it.
         Kw::BinaryData d(std::vector<uint8_t>{1});
         i.GetAuxiliaryData(d);
         return std::to_string(d.GetSize());
       },
       "0", "GetAuxiliaryData()", "2"},
      {"QueryFlagA", [&](ZelMediaInfo& i) { return std::to_string(i.QueryFlagA()); }, "0",
       "QueryFlagA()", "1"},
      {"QueryFlagB", [&](ZelMediaInfo& i) { return std::to_string(i.QueryFlagB()); }, "0",
       "QueryFlagB()", "1"},
      {"QueryFlagC", [&](ZelMediaInfo& i) { return std::to_string(i.QueryFlagC()); }, "0",
       "QueryFlagC()", "1"},
      {"ForwardedQuery",
       [&](ZelMediaInfo& i) {
         Tn::HostRef ref(static_cast<Tn::IMediaInfo*>(&i));
         return std::to_string(i.ForwardedQuery({1}, {2}, {3}, ref, {4}, {5}, {6}));
       },
       "0", "ForwardedQuery(1,2,3,ref,4,5,6)", "77"},
      {"IsOffline", [&](ZelMediaInfo& i) { return std::to_string(i.IsOffline()); }, "1",
       "IsOffline()", "0"},
      {"IsOnline", [&](ZelMediaInfo& i) { return std::to_string(i.IsOnline()); }, "0",
       "IsOffline()", "1"},
      {"QueryFlagD", [&](ZelMediaInfo& i) { return std::to_string(i.QueryFlagD()); }, "1",
       "QueryFlagD()", "0"},
      {"SetValueA",
       [&](ZelMediaInfo& i) {
         i.SetValueA({7}, {8});
         return std::string();
       },
       "", "SetValueB(8)", ""},
      {"SetValueB",
       [&](ZelMediaInfo& i) {
         i.SetValueB({9});
         return std::string();
       },
       "", "SetValueB(9)", ""},
      {"GetExtraText",
       [&](ZelMediaInfo& i) {
         std::u16string t = u"x";
         i.GetExtraText(t);
         return text(t);
       },
       "", "", ""},
      {"CreateSource forwarded",
       [&](ZelMediaInfo& i) {
         // Only the local form makes this call. The other two return a marker text, which keeps
         // them in the same table without creating a source.
         if (!i.IsLocalMedia()) return std::string("skipped");
         Olm::InterfaceRef<Kw::ISource> s;
         return std::to_string(i.CreateSource(Kw::kMediaType_Video, 1, prefs, {5}, u"t", s));
       },
       "skipped", "CreateSource(" + video + ",1,3,5,t)", "42"},
      {"IsLocalMedia", [&](ZelMediaInfo& i) { return std::to_string(i.IsLocalMedia()); }, "0", "",
       "1"},
      {"GetLocalMediaPath",
       [&](ZelMediaInfo& i) {
         std::u16string p = u"x";
         i.GetLocalMediaPath(p);
         return text(p);
       },
       "", "GetMediaPath()", "/fake/media.mov"},
      {"GetMediaLocatorContext",
       [&](ZelMediaInfo& i) {
         LocalMediaLocatorContext c;
         // The result is printed in front of the ID: 1LOCAL-ID means a context was found, and a
         // bare 0 means none was found and the ID stayed empty.
         bool got = i.GetMediaLocatorContext(c);
         return std::to_string(got) + c.mMediaLocatorID.UTF8();
       },
       "0", "", "1LOCAL-ID"},
      {"GetSourceIdentifier",
       [&](ZelMediaInfo& i) { return i.GetSourceIdentifier().AsUTF8String(); },
       zeltest::LocatorIdentifier().AsUTF8String(), "",
       ZelMediaProtocol::RenderableSourceIdentifier("LOCAL-ID", {}, 0).AsUTF8String()},
  };

  // One set of objects serves all rows, so what a row changes is still there for the rows after
  // it.
  InfoRef remote = Remote();
  auto fake = FakeHostMediaInfo::Create();
  InfoRef local = Local(fake);
  InfoRef inner = Remote();
  InfoRef wrapper = Access::MakeWrapper(inner, nullptr);
  Access::SetDescription(wrapper, {});
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(*remote), row.remote) << "remote " << row.op;
    EXPECT_EQ(row.call(*wrapper), row.remote) << "wrapper " << row.op;
    // Without this, a row that expects no forwarding would see the call left over from the row
    // before it.
    fake->ClearCalls();
    EXPECT_EQ(row.call(*local), row.localAnswer) << "local " << row.op;
    EXPECT_EQ(fake->LastCall(), row.localCall) << "local " << row.op;
  }

  // The station is the one of the object that answers kind B.
  ImmutableString station;
  remote->GetStationID(station);
  EXPECT_EQ(station, Access::Station(remote));
  wrapper->GetStationID(station);
  EXPECT_EQ(station, Access::Station(inner));
  local->GetStationID(station);
  EXPECT_EQ(station.UTF8(), "fake-station");

  // A forwarded GetStreamGroup also applies the wrapper's own answer.
  ZelMediaSourceDescription own;
  // The wrapped object has a group 0 of its own, so reading 9 and 8 below shows that the wrapper's
  // values win over the forwarded ones.
  own.mStreamGroups = {{u"own", 9, 8}};
  Access::SetDescription(wrapper, own);
  uint64_t a = 0, v = 0;
  wrapper->GetStreamGroup(0, a, v);
  EXPECT_EQ(a, 9u);
  EXPECT_EQ(v, 8u);

  // The production is the object's own, whatever it wraps.
  auto production = ZelCL::Testing::CreateProduction("P1", false);
  wrapper->SetProduction(production);
  EXPECT_EQ(wrapper->GetProduction(), production);
  EXPECT_EQ(inner->GetProduction(), nullptr);
}

TEST_F(MediaInfoObjectTest, SourcesByIndexAndByStreamGroup) {
  InfoRef info = Remote();
  // The description has two groups: the first with video and audio, the second with audio only.
  // That gives one video entry and two audio entries but only two distinct sources. The sizes are
  // asserted because the code below indexes into both vectors.
  auto video = Access::VideoSources(info);
  auto audio = Access::AudioSources(info);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(video[0], audio[0]) << "a group with both streams is one source in both vectors";

  // Covers the last valid index, the first one past the end, and the largest 64-bit value. A bound
  // check written as index + 1 <= size would wrap that last one to 0 and accept it.
  struct Case {
    Guid type;
    uint64_t index;
    IZelMediaSource* expected;
  } cases[] = {
      {Kw::kMediaType_Video, 0, video[0].Get()},     {Kw::kMediaType_Video, 1, nullptr},
      {Kw::kMediaType_Audio, 1, audio[1].Get()},     {Kw::kMediaType_Audio, 2, nullptr},
      {Kw::kMediaType_Audio, ~uint64_t(0), nullptr}, {Guid(), 0, nullptr},
  };
  for (const Case& c : cases) {
    Olm::InterfaceRef<Kw::ISource> s;
    info->GetSource(s, c.type, c.index);
    // The vectors hold IZelMediaSource pointers while GetSource hands out an ISource, so the
    // expected pointer goes through the concrete source to be compared as the same base.
    Kw::ISource* expected =
        c.expected
            ? static_cast<Kw::ISource*>(&Access::Concrete(ZelMediaInfo::SourceRef(c.expected)))
            : nullptr;
    EXPECT_EQ(s.Get(), expected) << c.index;
  }

  EXPECT_EQ(info->GetSourceForStreamGroup(0), video[0]) << "group with video";
  EXPECT_EQ(info->GetSourceForStreamGroup(1), audio[1]) << "audio-only group";
  EXPECT_FALSE(info->GetSourceForStreamGroup(2)) << "out of range";

  // There are two groups, so index 2 is out of range and both outputs must keep what the caller
  // put in. The values differ so that a swap would show as well.
  uint64_t a = 33, v = 44;
  info->GetStreamGroup(2, a, v);
  EXPECT_EQ(a, 33u);
  EXPECT_EQ(v, 44u);
}

TEST_F(MediaInfoObjectTest, OfflineUntilConnectedAndEverySourceOnline) {
  // Only state 3 with no source marked offline counts as online. States 1 and 2 are offline even
  // when every source is online.
  struct Row {
    ConnectionState state;
    const char* offline;  // none, "video" or "audio-only"
    bool expected;
  } rows[] = {
      {1, "", true},      {2, "", true},           {3, "", false},
      {3, "video", true}, {3, "audio-only", true}, {1, "video", true},
  };
  for (const Row& row : rows) {
    InfoRef info = Remote();
    // The audio vector reaches every source, because the source with video is in it too.
    for (const auto& s : Access::AudioSources(info))
      Access::Concrete(s).SetMediaOnlineStatus(100, false);
    std::string which = row.offline;
    if (which == "video")
      Access::Concrete(Access::VideoSources(info)[0]).SetMediaOnlineStatus(102, false);
    // This source is missing from the video vector, so a check that looked at video sources alone
    // would wrongly report the object as online.
    if (which == "audio-only")
      Access::Concrete(Access::AudioSources(info)[1]).SetMediaOnlineStatus(102, false);
    Access::SetConnectionState(info, row.state);
    EXPECT_EQ(info->IsOffline(), row.expected) << row.state << " " << which;
    EXPECT_EQ(info->IsOnline(), !row.expected) << row.state << " " << which;
  }
}

TEST_F(MediaInfoObjectTest, MediaPathIsTheLocatorFormOrTheDescribedFormAndReadsBack) {
  for (const auto& id : {zeltest::LocatorIdentifier(), zeltest::AssetIdentifier()}) {
    InfoRef info = Remote(id);
    std::u16string path;
    info->GetMediaPath(path);
    if (id.HasMediaLocatorID()) {
      EXPECT_TRUE(ZelCL::IsZelMediaProtocol(path)) << moxcore::utility::UTF16to8(path);
      // The locator form carries only the locator ID, so that is all that can be read back. The
      // described form below restores the whole identifier, description included.
      EXPECT_EQ(ReadMediaLocatorID(path), id.GetMediaLocatorID());
    } else {
      EXPECT_TRUE(IsDescribedSourceIdentifierPath(path)) << moxcore::utility::UTF16to8(path);
      EXPECT_EQ(ReadDescribedSourceIdentifier(path), zeltest::Described(id));
    }
  }
}

// Frozen: the host keeps both values with its projects.
const struct DocumentGolden {
  // Also passed to a shell between single quotes in the second-process test, so a path must not
  // contain a single quote.
  const char* path;
  const char* documentID;
  const char* contentState;
} kDocumentGoldens[] = {
    {R"({"source":{"locator":"DOC-7","data":"AQID"},"desc":"{}"})",
     "69717BE8-62CA-F45F-C8D9-AC9E11B7F694", "FA1E3C27-4803-D0EF-A9D9-53950C79BFF7"},
    {R"({"source":{"asset":{"production":"p","version":"v","asset":"a"},"streamGroup":2},)"
     R"("desc":"{\"streamGroups\":[]}"})",
     "1F1781F6-B00A-93A3-0DB9-FA391F235FB2", "070688DF-A3F2-EB01-3880-66A2A7D8545A"},
};

TEST_F(MediaInfoObjectTest, DocumentIdentityHashesTheDescribedPath) {
  for (const DocumentGolden& g : kDocumentGoldens) {
    const DescribedSourceIdentifier id =
        ReadDescribedSourceIdentifier(moxcore::utility::UTF8to16(g.path));
    ASSERT_TRUE(id.IsValid()) << g.path;
    // Two objects from one identifier have to agree, so nothing particular to a single object,
    // such as its own GUID, may enter the hash.
    InfoRef one = Access::MakeRemote(id, mCluster);
    InfoRef two = Access::MakeRemote(id, mCluster);
    Guid doc1, doc2, state1, state2;
    one->GetDocumentID(doc1);
    two->GetDocumentID(doc2);
    one->GetContentState(state1);
    two->GetContentState(state2);
    EXPECT_EQ(doc1.AsUTF8String(), g.documentID) << g.path;
    EXPECT_EQ(state1.AsUTF8String(), g.contentState) << g.path;
    EXPECT_EQ(doc1, doc2);
    EXPECT_EQ(state1, state2);
    std::u16string path;
    one->GetFilePath(path);
    EXPECT_EQ(path, WriteDescribedSourceIdentifierPath(id))
        << "the described form even for a media-locator identifier";

    // A wrapper of a remote media info answers the wrapped one's values.
    InfoRef wrapper = Access::MakeWrapper(one, nullptr);
    // With its description cleared, a wrapper that hashed its own data would start from different
    // input and miss the expected values.
    Access::SetDescription(wrapper, {});
    Guid wrappedDoc, wrappedState;
    wrapper->GetDocumentID(wrappedDoc);
    wrapper->GetContentState(wrappedState);
    EXPECT_EQ(wrappedDoc, doc1);
    EXPECT_EQ(wrappedState, state1);
  }
}

// Repeats the computation in another process to rule out values that depend on addresses or other
// per-process state, which a comparison within one process could not reveal.
TEST(MediaInfoDocumentIdentity, SecondProcessComputesTheSameValues) {
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/peers/zel_media_document_peer";
  // Each path becomes one argument. Single quotes keep the shell from touching the double quotes
  // and backslashes in the JSON.
  for (const DocumentGolden& g : kDocumentGoldens) cmd += std::string(" '") + g.path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // An expected line is two 36-character GUIDs, a space and a newline, 74 characters in all, so it
  // fits in one read.
  char line[256];
  for (const DocumentGolden& g : kDocumentGoldens) {
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    // Cutting at the first newline also works for a last line that has none, because strcspn then
    // returns the full length.
    EXPECT_EQ(std::string(line, strcspn(line, "\n")),
              std::string(g.documentID) + " " + g.contentState);
  }
  // Waits for the peer to end; 0 means that it exited normally with status 0.
  EXPECT_EQ(pclose(p), 0);
}

TEST_F(MediaInfoObjectTest, ALocalMediaAnswersItsOwnDocumentIdentity) {
  // The fake offers the file interface, so the host has a document ID that could have been
  // forwarded. The object must still answer with its own.
  auto fake = FakeHostMediaInfo::Create(zeltest::FakeAnswering(zeltest::kFakeFile));
  InfoRef local = Local(fake);
  Guid doc, hostDoc;
  local->GetDocumentID(doc);
  fake->GetDocumentID(hostDoc);
  EXPECT_NE(doc, hostDoc);
  std::u16string path;
  local->GetFilePath(path);
  EXPECT_TRUE(IsDescribedSourceIdentifierPath(path));
}

TEST_F(MediaInfoObjectTest, IsZelMediaByClassID) {
  EXPECT_TRUE(IsZelMedia(ZelMediaInfo::kClassID));
  EXPECT_FALSE(IsZelMedia(Guid()));
  // Both media below share this media info and differ only in class ID, so the class ID alone
  // decides the answer.
  auto fake = FakeHostMediaInfo::Create();
  auto ours = zeltest::FakeMedia::Create(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()),
                                         ZelMediaInfo::kClassID);
  auto theirs = zeltest::FakeMedia::Create(Olm::InterfaceRef<Tn::IMediaInfo>(fake.Get()));
  EXPECT_TRUE(IsZelMedia(Olm::InterfaceRef<Tn::IMedia>(ours.Get())));
  EXPECT_FALSE(IsZelMedia(Olm::InterfaceRef<Tn::IMedia>(theirs.Get())));
  // A null media is an error for the caller to handle, not a plain false.
  EXPECT_THROW(IsZelMedia(Olm::InterfaceRef<Tn::IMedia>()), Olm::NullInterfaceException);
}

// The release of the last reference, against a cluster with a node.
class MediaInfoLifetimeTest : public zeltest::NodeClusterTest {};

TEST_F(MediaInfoLifetimeTest, ReleaseCancelsSourcesAndLeavesTheClusterUnlessNeverConnected) {
  zeltest::SimNode sim;
  ASSERT_TRUE(sim.Ok());
  ZelMedia::ZelCluster::Ptr cluster = Start({sim.Node()});
  // The node has to be available before a source can be added to the cluster.
  ASSERT_TRUE(zeltest::WaitAvailable(cluster, sim.Uid()));

  // State 2 must leave the cluster on release. State 1 stands for an object that never connected,
  // whose entry stays behind.
  for (ConnectionState state : {ConnectionState(2), ConnectionState(1)}) {
    InfoRef info = Access::MakeRemote(zeltest::Described(zeltest::LocatorIdentifier()), cluster);
    const Guid guid = info->GetGuid();
    // The cluster is given a weak reference, so it does not keep the object alive and the Reset
    // below drops the last strong one.
    ASSERT_TRUE(cluster->AddSource(info->GetWeakReference(), guid));
    Access::SetConnectionState(info, state);
    // Held weakly, since a strong reference here would keep the sources alive past the release and
    // defeat the check.
    std::vector<Olm::WeakReference> sources;
    for (const auto& s : Access::AudioSources(info))
      sources.push_back(Access::Concrete(s).GetWeakReference());
    const ImmutableString station = Access::Station(info);
    Olm::WeakReference weak = info->GetWeakReference();
    // Confirms the registration first, so that its absence afterwards can be put down to the
    // release.
    ASSERT_TRUE(Olm::StationRegistry::IsRegistered(station));

    info.Reset();
    EXPECT_FALSE(weak.Resolve()) << state;
    for (const auto& w : sources) EXPECT_FALSE(w.Resolve()) << state;
    EXPECT_FALSE(Olm::StationRegistry::IsRegistered(station)) << state;
    if (state == 1) {
      EXPECT_TRUE(cluster->GetRPCClient(guid)) << "never connected, so never removed";
      // The release left this entry in place, so the test removes it itself to balance AddSource.
      cluster->RemoveSource(guid);
    } else {
      EXPECT_FALSE(cluster->GetRPCClient(guid));
    }
  }
}

}  // namespace
