/*
 * Stands in for the host's object model, so that library code can walk objects whose answers a
 * test has set. Strong references form the path: a sequence holds track groups, these hold tracks,
 * then items, clips and master clips, which lead to a media over a media info or to a nested
 * sequence. Each object starts with one reference, which its Create hands to the caller, and
 * deletes itself on the last Release. Calls are recorded as text with arguments by the media info
 * and as counts by name elsewhere, though not every operation is recorded.
 */
#pragma once
// What the host hands the library around a local file: a media info of the
// host's importer, recording each call with its arguments, and a media over it.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterContracts.h"
#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxcore/utility/UTF.h"
#include "olm/OlmUnknown.h"
#include "pk/AudioSource.h"
#include "ry/MediaTrim.h"
#include "tn/MediaInfo.h"
#include "tn/Sequence.h"
#include "tn/Tn.h"

namespace zeltest {

// Which companions of the media info a fake offers.
enum FakeInterface : unsigned {
  // Each value is one bit, so a test combines companions with "|", as in kFakeFile | kFakeTrim,
  // which is 9.
  kFakeFile = 1,
  kFakeMetaData = 2,
  kFakeAnalysis = 4,
  kFakeTrim = 8,
  kFakeCircular = 16,
  // The five bits above added up, 1 + 2 + 4 + 8 + 16. A further companion of the host needs a bit
  // other than 32 and has to be added to this sum.
  kFakeAllInterfaces = 31,
  // Poses as one of the library's own media infos; not among "all", which
  // are the host's.
  kFakeZelMediaInfo = 32,
};

// How often each operation of a fake was called, so tests can show what was
// never looked at.
class CallCounts {
 public:
  // The first note of a name creates its entry at 0 and raises it to 1. The lock keeps notes from
  // several threads from losing a count.
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounts[name];
  }
  // Looks the name up without creating an entry. A name that was not noted gives 0, so a misspelt
  // name looks the same as an operation that was not called.
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mCounts.find(name);
    return it == mCounts.end() ? 0 : it->second;
  }

 private:
  // Mutable because the const Count has to lock it too.
  mutable std::mutex mMutex;
  std::map<std::string, int> mCounts;
};

// One stream group of a fake media info: its indices as the host lists them.
struct FakeStreamGroup {
  // Both indices start as "none", so a test sets just the ones the group has; an audio-only group
  // leaves videoIndex alone.
  uint64_t audioIndex = ZelMedia::kStreamIndex_None;
  uint64_t videoIndex = ZelMedia::kStreamIndex_None;
  std::u16string title;
};

// The streams a fake media info answers with. A source slot left empty, or
// out of range, is a source the host cannot hand out.
struct FakeStreamTable {
  std::vector<FakeStreamGroup> groups;
  // The position in the list is the stream index that GetSource takes, so an empty reference keeps
  // the place of a stream that cannot be opened.
  std::vector<Olm::InterfaceRef<Kw::ISource>> video;
  std::vector<Olm::InterfaceRef<Kw::ISource>> audio;
  // The counts the media info reports; by default the number of slots.
  std::optional<int32_t> videoCount = std::nullopt;
  std::optional<int32_t> audioCount = std::nullopt;
};

// What GetMediaInfoForData of a fake answers.
enum class FakeForData { Itself, Other, Failure, NoMediaInfo };

// Everything a fake media info answers with. The defaults describe an online file that offers no
// companion interface and answers data requests with itself.
struct FakeHostAnswers {
  // A set of FakeInterface bits; with 0, a query finds just the media info and its base interface.
  unsigned interfaces = 0;
  std::u16string mediaPath = u"/fake/media.mov";
  FakeForData forData = FakeForData::Itself;
  Olm::InterfaceRef<Tn::IMediaInfo> other;  // for FakeForData::Other
  Olm::Result forDataFailure = Olm::MakeResult(0xA00F0003u);
  Olm::Result createSource = 0x2A;
  moxcore::utility::ImmutableString stationID = "fake-station";
  // Without a table the stream operations answer fixed values.
  std::optional<FakeStreamTable> streams;
  bool offline = false;
  // What the library's own interface answers, apart from the host's offline test.
  bool zelOnline = true;
  // What a metadata read answers; the packet only with a result that succeeds.
  Kw::BinaryData metaDataPacket;
  Olm::Result metaDataRead = 0;
};

// Sets the interfaces and keeps each other default, for tests that care just about which
// companions exist.
inline FakeHostAnswers FakeAnswering(unsigned interfaces) {
  FakeHostAnswers answers;
  answers.interfaces = interfaces;
  return answers;
}

// One object implements the media info, its companions and the library's own interface, with a
// single reference count for all of them. The C++ type has every interface, but the query answers
// according to the configured bits, so callers must go through a query to see what a test has
// switched off.
class FakeHostMediaInfo final : public Tn::IMediaInfo,
                                public Tn::IMediaFile,
                                public Tn::IMediaMetaData,
                                public Tn::IMediaAnalysis,
                                public Ry::IMediaTrim,
                                public Tn::ICircularDependencyOwner,
                                public ZelMedia::IZelMediaInfo {
 public:
  using Guid = moxcore::utility::Guid;
  using V = Olm::HostValue;
  // There is no identifier for the fake itself: a query with this one is a query for
  // Tn::IMediaInfo and gives a pointer to that base.
  static const Olm::InterfaceID& IID() { return Tn::IMediaInfo::IID(); }

  using ForData = FakeForData;
  using Answers = FakeHostAnswers;

  // Attach takes over the reference the object is born with. Adding another would leave the count
  // at 2 with a single owner, and the object would not be deleted.
  static Olm::InterfaceRef<FakeHostMediaInfo> Create(Answers answers = {}) {
    return Olm::InterfaceRef<FakeHostMediaInfo>::Attach(new FakeHostMediaInfo(std::move(answers)));
  }

  int32_t AddRef() override { return ++mRefs; }
  // The decremented value is kept in a local because the member is gone after the delete. It also
  // lets exactly one of several releasing threads see 0.
  int32_t Release() override {
    int32_t n = --mRefs;
    if (n == 0) delete this;
    return n;
  }
  int32_t RefCount() const { return mRefs.load(); }
  // Shares its choice of interface with QueryInterfaceNoAddRef and adds a reference on success, so
  // the caller owes a Release just when a pointer was given.
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);
    if (r == Olm::kSuccess) AddRef();
    return r;
  }
  // Each interface is a different base of the object, so the pointer stored in the untyped out
  // must first be cast to the very base the caller will read it as. A companion whose bit is
  // missing is refused like an unknown identifier.
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = nullptr;
    const unsigned f = mAnswers.interfaces;
    // Both identifiers give the same pointer, so the base interface can serve to tell whether two
    // references mean one object.
    if (iid == Tn::IMediaInfo::IID() || iid == Olm::OlmUnknown::IID())
      *out = static_cast<Tn::IMediaInfo*>(this);
    else if (iid == Tn::IMediaFile::IID() && (f & kFakeFile))
      *out = static_cast<Tn::IMediaFile*>(this);
    else if (iid == Tn::IMediaMetaData::IID() && (f & kFakeMetaData))
      *out = static_cast<Tn::IMediaMetaData*>(this);
    else if (iid == Tn::IMediaAnalysis::IID() && (f & kFakeAnalysis))
      *out = static_cast<Tn::IMediaAnalysis*>(this);
    else if (iid == Ry::IMediaTrim::IID() && (f & kFakeTrim))
      *out = static_cast<Ry::IMediaTrim*>(this);
    else if (iid == Tn::ICircularDependencyOwner::IID() && (f & kFakeCircular))
      *out = static_cast<Tn::ICircularDependencyOwner*>(this);
    else if (iid == ZelMedia::IZelMediaInfo::IID() && (f & kFakeZelMediaInfo))
      *out = static_cast<ZelMedia::IZelMediaInfo*>(this);
    // Out was cleared at the start, so a refused query leaves null there rather than the caller's
    // old pointer.
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }

  // Every call, as "Name(arg,arg)".
  std::vector<std::string> Calls() const {
    // The list is copied under the lock, so a test can go through it while further calls are being
    // recorded.
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  // Gives an empty string when nothing has been recorded since the start or the last ClearCalls.
  std::string LastCall() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.empty() ? std::string() : mCalls.back();
  }
  // Forgets the record but keeps the configured answers, so a test can look at one step at a time.
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
  }
  // Hands out the live answers, and later calls read them anew. No lock covers them, so change
  // them between calls, not while another thread is using the object.
  Answers& Configure() { return mAnswers; }

  // Tn::IMediaInfo
  int32_t GetStreamCount(const Guid& t) override {
    // Without a table both media types answer 41, a value a test can recognize after it has been
    // passed on.
    int32_t count = 41;
    if (const auto& table = mAnswers.streams) {
      // A type other than video is taken as audio; there is no third list.
      const bool video = t == Kw::kMediaType_Video;
      const auto& slots = video ? table->video : table->audio;
      // A set count replaces the number of slots here but not in GetSource. With videoCount 3 and
      // one slot, 3 streams are reported, and asking for index 1 or 2 gives an empty source.
      count = (video ? table->videoCount : table->audioCount)
                  .value_or(static_cast<int32_t>(slots.size()));
    }
    return Note(count, "GetStreamCount", t);
  }
  void GetSource(Olm::InterfaceRef<Kw::ISource>& out, const Guid& t, uint64_t i) override {
    // Clearing first means a missing table, an index out of range and an empty slot all end in an
    // empty reference, whatever the caller passed in.
    out.Reset();
    if (const auto& table = mAnswers.streams) {
      const auto& slots = t == Kw::kMediaType_Video ? table->video : table->audio;
      if (i < slots.size()) out = slots[i];
    }
    // The operation returns nothing, so the 0 is merely the answer Note requires; here it serves
    // for recording alone.
    Note(0, "GetSource", t, i);
  }
  uint64_t GetStreamGroupCount() override {
    // As with the stream count, a fixed number stands for the missing table. A table without
    // groups gives 0.
    const uint64_t count = mAnswers.streams ? mAnswers.streams->groups.size() : 42u;
    return Note(count, "GetStreamGroupCount");
  }
  void GetStreamGroup(uint64_t g, uint64_t& a, uint64_t& v) override {
    // These two values remain without a table and also for a group past the table's end, so such a
    // request can be told from a real group with no streams.
    a = 70;
    v = 71;
    if (mAnswers.streams && g < mAnswers.streams->groups.size()) {
      a = mAnswers.streams->groups[g].audioIndex;
      v = mAnswers.streams->groups[g].videoIndex;
    }
    Note(0, "GetStreamGroup", g);
  }
  void GetClassID(Guid& out) override {
    out = Guid("0F0F0F0F-0000-4000-8000-000000000001");
    Note(0, "GetClassID");
  }
  void GetMediaPath(std::u16string& out) override {
    out = mAnswers.mediaPath;
    Note(0, "GetMediaPath");
  }
  void GetStreamGroupTitle(std::u16string& out, uint64_t g) override {
    // The fixed title is also what a group past the table's end gets; a group in the table answers
    // its own title, even an empty one.
    out = u"fake title";
    if (mAnswers.streams && g < mAnswers.streams->groups.size())
      out = mAnswers.streams->groups[g].title;
    Note(0, "GetStreamGroupTitle", g);
  }
  void GetAuxiliaryText(std::u16string& out) override {
    out = u"aux";
    Note(0, "GetAuxiliaryText");
  }
  void GetStationID(moxcore::utility::ImmutableString& out) override {
    out = mAnswers.stationID;
    Note(0, "GetStationID");
  }
  void GetAuxiliaryData(Kw::BinaryData& out) override {
    out = Kw::BinaryData(std::vector<uint8_t>{9, 9});
    Note(0, "GetAuxiliaryData");
  }
  // Makes no source: the unnamed out reference stays as it was, whichever result is configured.
  // Tests can check just the result and the recorded arguments.
  Olm::Result CreateSource(const Guid& t, uint64_t i, const Kw::BinaryData& prefs, V arg,
                           const std::u16string& text, Olm::InterfaceRef<Kw::ISource>&) override {
    // The preferences are recorded by size, not content, so 3 bytes appear as "3". The text is
    // turned into UTF-8 because the record is made of narrow strings.
    return Note(mAnswers.createSource, "CreateSource", t, i, prefs.GetSize(), arg.word,
                moxcore::utility::UTF16to8(text));
  }
  Olm::Result GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                  const Kw::BinaryData& data) override {
    // Recorded before the answer is chosen, so failed requests appear in the record as well.
    Note(0, "GetMediaInfoForData", data.GetSize());
    switch (mAnswers.forData) {
      case ForData::Itself:
        out = Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(this));
        return Olm::kSuccess;
      case ForData::Other:
        // Whatever the test put in is handed out with success; left unset, it is an empty
        // reference, the same as NoMediaInfo.
        out = mAnswers.other;
        return Olm::kSuccess;
      case ForData::Failure:
        // Unlike NoMediaInfo, a failure does not touch out, so a caller that ignores the result
        // would go on with its earlier reference.
        return mAnswers.forDataFailure;
      case ForData::NoMediaInfo:
        // Success with an empty reference: the caller has to check the reference as well as the
        // result.
        out.Reset();
        return Olm::kSuccess;
    }
    // Reached just when forData holds a value outside the enumeration, as each named case returns.
    return Olm::kResultFailure;
  }
  // The flags answer fixed values and are recorded, so a test can see from the name in the record
  // which of them was reached.
  bool QueryFlagA() override { return Note(true, "QueryFlagA"); }
  bool QueryFlagB() override { return Note(true, "QueryFlagB"); }
  bool QueryFlagC() override { return Note(true, "QueryFlagC"); }
  // The reference is recorded as present or absent, because its address would differ from run to
  // run. The answer 77 shows that the result was passed back.
  uint32_t ForwardedQuery(V a, V b, V c, Tn::HostRef r, V d, V e, V f) override {
    return Note(77u, "ForwardedQuery", a.word, b.word, c.word, r ? "ref" : "noref", d.word, e.word,
                f.word);
  }
  // One override answers for both interfaces that declare it, so the host and the library see the
  // same value.
  bool IsOffline() override { return Note(mAnswers.offline, "IsOffline"); }
  bool QueryFlagD() override { return Note(false, "QueryFlagD"); }
  void SetValueA(V a, V b) override { Note(0, "SetValueA", a.word, b.word); }
  void SetValueB(V a) override { Note(0, "SetValueB", a.word); }
  void GetExtraText(std::u16string& out) override {
    out = u"extra";
    Note(0, "GetExtraText");
  }

  // The companions answer only what the object's forwarding needs today.
  void GetFilePath(std::u16string& out) override { out = mAnswers.mediaPath; }
  // The document's, the content state's and the class's identifiers differ in their last digits,
  // D0, C0 and 01, so mixing them up shows in a comparison.
  void GetDocumentID(Guid& out) override { out = Guid("0F0F0F0F-0000-4000-8000-0000000000D0"); }
  void GetContentState(Guid& out) override { out = Guid("0F0F0F0F-0000-4000-8000-0000000000C0"); }
  // From here on, calls leave no trace in the record, with the exception of ReadMetaDatum and
  // IsOnline. A test cannot conclude from the record that one of the others was not called.
  void PassValuePair(V, V) override {}
  void TakeValuePair(V, V) override {}
  uint32_t QueryValueQuad(V, V, V, V) override { return 0; }
  Olm::Result ApplyValuePair(V, V) override { return 0; }
  bool QueryFileFlag() override { return false; }
  bool QueryMetaDataFlagA() override { return false; }
  Olm::Result ApplyValueOctet(V, V, V, V, V, V, V, V) override { return 0; }
  void GetOriginalTime(moxmediatypes::TickTime& out) override { out = {}; }
  void GetAlternateTime(moxmediatypes::TickTime& out) override { out = {}; }
  void GetLogComment(std::u16string& out) override { out.clear(); }
  void GetOriginalReel(std::u16string& out) override { out.clear(); }
  void GetAlternateReel(std::u16string& out) override { out.clear(); }
  bool IsDropFrame() override { return false; }
  bool QueryMetaDataFlagB() override { return false; }
  void GetPixelAspectRatio(moxmediatypes::PixelAspectRatio& out) override { out = {}; }
  uint32_t GetFieldType() override { return 0; }
  bool UseAlternateStart() override { return false; }
  Olm::Result ApplyReferencePair(Tn::HostRef, Tn::HostRef) override { return 0; }
  Olm::Result ApplyValueDecad(V, V, V, V, V, V, V, V, V, V) override { return 0; }
  Olm::Result ApplyFlag(bool) override { return 0; }
  Olm::Result ReadMetaDatum(const Kw::BinaryData& request, uint32_t type, V further,
                            Kw::BinaryData& out) override {
    // The size has to be taken before out is overwritten. It is recorded last, so a test can see
    // whether the caller passed an empty buffer: one still holding 7 bytes ends the record with
    // ",7)".
    const size_t held = out.GetSize();
    // A failing read leaves the caller's buffer alone. A succeeding one replaces it, with empty
    // data if no packet was configured.
    if (Olm::ResultSucceeded(mAnswers.metaDataRead)) out = mAnswers.metaDataPacket;
    return Note(mAnswers.metaDataRead, "ReadMetaDatum", request.GetSize(), type, further.word,
                held);
  }
  // Reports success but stores nothing and does not write through the pointer, so the caller's
  // number keeps its value. A later read still gives the configured packet.
  Olm::Result WriteMetaDatum(V, uint32_t, V, const Kw::BinaryData&, bool, bool, uint32_t*,
                             V) override {
    return 0;
  }
  void GetTextList(std::vector<std::u16string>& out) override { out.clear(); }
  bool QueryMetaDataFlagC() override { return false; }
  Olm::Result GetMetaDataHash(uint32_t (&)[4], const std::string&) override { return 0; }
  bool CanWriteMetaData() override { return false; }
  Olm::Result GetImporterTestingInfo(V, V, V, V, V, V, V, V, V,
                                     std::vector<std::u16string>&) override {
    return 0;
  }
  bool QueryAnalysisFlag() override { return false; }
  uint32_t QueryAnalysisQuad(V, V, V, V) override { return 0; }
  void GetImporterTestingTitle(std::u16string& out) override { out.clear(); }
  Olm::Result TrimSlot1(V) override { return 0; }
  Olm::Result TrimSlot2(V, V) override { return 0; }
  Olm::Result TrimSlot3(V, V) override { return 0; }
  Olm::Result TrimSlot4(Ref) override { return 0; }
  Olm::Result TrimSlot5(V, V, V) override { return 0; }
  Olm::Result TrimSlot6(V) override { return 0; }
  Olm::Result TrimSlot7(V, V) override { return 0; }
  Olm::Result TrimSlot8(Ref, V) override { return 0; }
  Olm::Result TrimSlot9(V) override { return 0; }
  Olm::Result TrimSlot10(V, V, V, V) override { return 0; }
  Olm::Result TrimSlot11(V) override { return 0; }
  Olm::Result TrimSlot12(V, V) override { return 0; }
  Olm::Result TrimSlot13(V) override { return 0; }
  bool TrimSlot14() override { return false; }
  bool DependsOn(const Guid&) override { return false; }
  // ZelMedia::IZelMediaInfo; its IsOffline is the host interface's above.
  bool IsOnline() override { return Note(mAnswers.zelOnline, "IsOnline"); }
  Olm::Result GetXMP(Kw::BinaryData&) override { return Olm::kResultUnsupported; }
  // This overload belongs to the library's interface and refuses, whereas the host's overload
  // above reports success. Which one a caller reached therefore shows in the result.
  Olm::Result WriteMetaDatum(const Kw::BinaryData&, bool, uint32_t*) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result CreateRemoteSources(const Kw::BinaryData&) override {
    return Olm::kResultUnsupported;
  }
  bool IsLocalMedia() override { return true; }
  // The same path as GetMediaPath and GetFilePath give, so the three cannot disagree.
  void GetLocalMediaPath(std::u16string& out) override { out = mAnswers.mediaPath; }
  bool GetMediaLocatorContext(ZelMedia::LocalMediaLocatorContext&) override { return false; }
  ZelMediaProtocol::RenderableSourceIdentifier GetSourceIdentifier() override { return {}; }
  // The production is not kept; GetProduction gives an empty pointer even after this call.
  void SetProduction(const ZelCL::ProductionPtr&) override {}
  ZelCL::ProductionPtr GetProduction() override { return {}; }

 private:
  explicit FakeHostMediaInfo(Answers answers) : mAnswers(std::move(answers)) {}
  // Private, so that the object cannot live on the stack or be deleted by an owner; its life ends
  // in Release.
  ~FakeHostMediaInfo() override = default;

  // For a Guid this plain overload is preferred to the template below, which would need a stream
  // operator for it.
  static void Put(std::ostringstream& s, const Guid& g) { s << g.AsUTF8String(); }
  // Takes whatever an output stream can print; a bool appears as 1 or 0.
  template <class T>
  static void Put(std::ostringstream& s, const T& v) {
    s << v;
  }
  // Records a call and gives back its answer, so an override can do both in one return statement.
  // The arguments are printed in order, with a comma before each but the first: SetValueA with the
  // words 1 and 2 becomes "SetValueA(1,2)", and a call without arguments "GetClassID()".
  template <class R, class... A>
  R Note(R answer, const char* name, const A&... args) {
    std::ostringstream s;
    s << name << "(";
    const char* sep = "";
    ((s << sep, Put(s, args), sep = ","), ...);
    (void)sep;
    s << ")";
    // The text is finished by now, so the lock is held just for appending it.
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(s.str());
    return answer;
  }

  // Starts at 1 for the reference that Create hands out.
  std::atomic<int32_t> mRefs{1};
  Answers mAnswers;
  mutable std::mutex mMutex;
  std::vector<std::string> mCalls;
};

// A host clip's media over a media info.
class FakeMedia final : public Tn::IMedia {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IMedia::IID(); }
  // The class identifier and the data are the test's own choice and are not compared with those of
  // the media info.
  static Olm::InterfaceRef<FakeMedia> Create(Olm::InterfaceRef<Tn::IMediaInfo> info,
                                             moxcore::utility::Guid classID = {},
                                             Kw::BinaryData data = {}) {
    return Olm::InterfaceRef<FakeMedia>::Attach(
        new FakeMedia(std::move(info), classID, std::move(data)));
  }
  int32_t AddRef() override { return ++mRefs; }
  int32_t Release() override {
    int32_t n = --mRefs;
    if (n == 0) delete this;
    return n;
  }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);
    if (r == Olm::kSuccess) AddRef();
    return r;
  }
  // Passing "this" works because Tn::IMedia is the sole base. With a second interface, each answer
  // would need a cast to its own base, as in FakeHostMediaInfo.
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = (iid == Tn::IMedia::IID() || iid == Olm::OlmUnknown::IID()) ? this : nullptr;
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }
  bool IsNullMedia() override {
    mCounts.Note("IsNullMedia");
    return mNullMedia;
  }
  // Answers the identifier given to Create and does not ask the media info. It is not counted
  // either, so Count gives 0 for it.
  void GetMediaInfoClassID(moxcore::utility::Guid& out) override { out = mClassID; }
  // Counted so that a test can show the media info was not fetched. The reference is empty if
  // Create was given an empty one.
  Olm::InterfaceRef<Tn::IMediaInfo> GetMediaInfo() override {
    mCounts.Note("GetMediaInfo");
    return mInfo;
  }
  Kw::BinaryData GetMediaData() override {
    mCounts.Note("GetMediaData");
    return mData;
  }
  // Gives no stream for any type or index; streams are found through the media info.
  Olm::InterfaceRef<Kw::ISource> GetMediaStream(const moxcore::utility::Guid&, uint64_t) override {
    return {};
  }
  void GetDisplayName(std::u16string& out) override {
    mCounts.Note("GetDisplayName");
    out = mDisplayName;
  }
  void SetNullMedia(bool null) { mNullMedia = null; }
  void SetDisplayName(std::u16string name) { mDisplayName = std::move(name); }
  int Count(const std::string& operation) const { return mCounts.Count(operation); }
  // A media answers its info's questions the same way.
  Olm::Result GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                  const Kw::BinaryData& data) {
    // Needs a media info, as the reference is used without a check. The call appears in the media
    // info's record, not in the counts here.
    return mInfo->GetMediaInfoForData(out, data);
  }
  void GetMediaPath(std::u16string& out) { mInfo->GetMediaPath(out); }

 private:
  FakeMedia(Olm::InterfaceRef<Tn::IMediaInfo> info, moxcore::utility::Guid classID,
            Kw::BinaryData data)
      : mInfo(std::move(info)), mClassID(classID), mData(std::move(data)) {}
  ~FakeMedia() override = default;
  std::atomic<int32_t> mRefs{1};
  Olm::InterfaceRef<Tn::IMediaInfo> mInfo;
  moxcore::utility::Guid mClassID;
  Kw::BinaryData mData;
  bool mNullMedia = false;
  std::u16string mDisplayName = u"fake media";
  CallCounts mCounts;
};

// Reference counting and a query table for the small host fakes below.
template <class Self>
class FakeHostObject {
 public:
  // Passes its arguments on to a constructor of Self and takes over the first reference. The
  // constructors are private, which is why each fake names this base as a friend.
  template <class... A>
  static Olm::InterfaceRef<Self> Create(A&&... args) {
    return Olm::InterfaceRef<Self>::Attach(new Self(std::forward<A>(args)...));
  }
  int Count(const std::string& operation) const { return mCounts.Count(operation); }

 protected:
  // Answers iid with the first of the given interfaces it names.
  template <class... I>
  Olm::Result Offer(const Olm::InterfaceID& iid, void** out) {
    *out = nullptr;
    ((*out == nullptr && (iid == I::IID() || iid == Olm::OlmUnknown::IID())
          ? (void)(*out = static_cast<I*>(static_cast<Self*>(this)))
          : (void)0),
     ...);
    // The interfaces are tried in the order listed, and once one has matched the rest are skipped.
    // The base identifier matches the first: with IVideoSource and ISource listed, it gives the
    // IVideoSource pointer. The cast goes through Self because this base and the interfaces are
    // not related to each other.
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }
  // Protected rather than private because the functions the macro below adds to each fake count on
  // it directly.
  std::atomic<int32_t> mRefs{1};
  CallCounts mCounts;
};

// Defines the reference counting inside each fake, since functions of FakeHostObject would not
// override those declared by a separate interface base. It ends with the head of
// QueryInterfaceNoAddRef, so each use must be followed by a body in braces, which can use iid and
// out.
#define ZELTEST_FAKE_REFCOUNT(...)                                               \
  int32_t AddRef() override { return ++mRefs; }                                  \
  int32_t Release() override {                                                   \
    int32_t n = --mRefs;                                                         \
    if (n == 0) delete this;                                                     \
    return n;                                                                    \
  }                                                                              \
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override { \
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);                            \
    if (r == Olm::kSuccess) AddRef();                                            \
    return r;                                                                    \
  }                                                                              \
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override

// A host video source answering from a stream description.
class FakeVideoSource final : public FakeHostObject<FakeVideoSource>,
                              public Kw::ISource,
                              public Tn::IVideoSource {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IVideoSource::IID(); }
  // IVideoSource comes first and so also answers for the base interface; ISource gets the pointer
  // to its own base.
  ZELTEST_FAKE_REFCOUNT() { return Offer<Tn::IVideoSource, Kw::ISource>(iid, out); }

  // Kw::ISource
  Olm::Result GetDuration(TickTime& out) override {
    // Counting is limited to the duration, the codec description and the poster frame time. Count
    // gives 0 for the other operations even after they were called.
    mCounts.Note("GetDuration");
    out = mDuration;
    return Olm::kSuccess;
  }
  Olm::Result IsStillImage(uint32_t& out) override {
    // Passed on as the number given to Create, not reduced to 0 or 1, so a test can try other
    // values too.
    out = mStillValue;
    return Olm::kSuccess;
  }
  // Tn::IVideoSource
  moxmediatypes::FrameRate GetVideoFrameRate() override { return d.mVideoFrameRate; }
  Kw::Rect GetVideoFrameRect() override {
    const auto& r = d.mVideoFrameRect;
    // The description's rectangle and the host's are different types, so the edges are copied one
    // by one in the order left, top, right, bottom.
    return {r.mLeft, r.mTop, r.mRight, r.mBottom};
  }
  bool QueryVideoAlwaysTrue() override { return true; }
  Kw::Rect GetVideoFrameRectAlias() override { return GetVideoFrameRect(); }
  moxmediatypes::PixelAspectRatio GetPixelAspectRatio() override { return d.mPixelAspectRatio; }
  bool GetPARUncertain() override { return d.mPARUncertain; }
  uint32_t GetFieldType() override { return static_cast<uint32_t>(d.mFieldType); }
  uint32_t GetFieldTypeAlias() override { return GetFieldType(); }
  bool GetFieldTypeUncertain() override { return d.mFieldTypeUncertain; }
  uint32_t GetFrameAlphaType() override { return d.mFrameAlphaType; }
  bool GetIsFrameAlphaInverted() override { return d.mIsFrameAlphaInverted; }
  bool GetIsFrameAlphaIgnored() override { return d.mIsFrameAlphaIgnored; }
  Olm::Result GetOriginalAlphaMatteColor(uint32_t& color) override {
    const auto& c = d.mOriginalAlphaMatteColor;
    // Packs the color with red in the lowest byte: red 1, green 2, blue 3 and reserved 0 give
    // 0x00030201. Each part is widened first, as shifting a large reserved value by 24 places in a
    // signed int would reach the sign bit.
    color = uint32_t(c.mRed) | (uint32_t(c.mGreen) << 8) | (uint32_t(c.mBlue) << 16) |
            (uint32_t(c.mReserved) << 24);
    return Olm::kSuccess;
  }
  bool GetAlphaInfoUncertain() override { return d.mAlphaInfoUncertain; }
  Olm::Result GetSupportedPixelTypes(std::vector<moxmediatypes::PixelFormat>& out) override {
    // Success with an empty list: entries the caller had in it are removed.
    out.clear();
    return Olm::kSuccess;
  }
  void VideoNoOp() override {}
  bool GetIsNumberedStills() override { return d.mIsNumberedStills; }
  uint32_t GetCodecType() override { return d.mCodecType; }
  Olm::Result GetVideoCodecDescription(std::u16string& out) override {
    mCounts.Note("GetVideoCodecDescription");
    out = d.mVideoCodecDescription;
    return Olm::kSuccess;
  }
  bool GetIsContinuousTime() override { return d.mIsContinuousTime; }
  Olm::Result UnsupportedVideoRequestA(int64_t, int64_t, int64_t, int64_t,
                                       Olm::InterfaceRef<Olm::OlmUnknown>) override {
    return Olm::kResultUnsupported;
  }
  bool QueryVideoAlwaysFalse() override { return false; }
  Olm::Result UnsupportedVideoRequestB(int64_t, int64_t, int64_t, int64_t,
                                       Olm::InterfaceRef<Olm::OlmUnknown>) override {
    return Olm::kResultUnsupported;
  }
  // The fake describes a stream but has no pictures, so both ways of asking for a frame are
  // refused and the frame reference is left as it was.
  Olm::Result GetVideoFrameForwarded(TickTime, const Tn::FrameFormat&, const Kw::BinaryData&,
                                     int64_t, bool, Olm::InterfaceRef<Kw::IVideoFrame>&) override {
    return Olm::kResultUnsupported;
  }
  Olm::Result GetVideoFrame(TickTime, const Tn::FrameFormat&, const Kw::BinaryData&, bool,
                            Olm::InterfaceRef<Kw::IVideoFrame>&) override {
    return Olm::kResultUnsupported;
  }
  bool GetHasFields() override { return d.mHasFields; }
  bool GetCanRemovePulldown() override { return d.mCanRemovePulldown; }
  uint32_t GetPulldownCadence() override { return static_cast<uint32_t>(d.mPulldownCadence); }
  TickTime GetPosterFrameTime() override {
    mCounts.Note("GetPosterFrameTime");
    return d.mPosterFrameTime;
  }
  bool QueryVideoAlwaysTrueB() override { return true; }
  // Accepts the format as the caller filled it in and changes nothing.
  Olm::Result SelectBestFrameFormat(int64_t, Tn::FrameFormat&) override { return Olm::kSuccess; }
  // Each of the identifier requests succeeds with a default Guid, the same for every time and
  // format, so frames cannot be told apart by it.
  Olm::Result GetVideoFrameIdentifierForwarded(Guid& out, TickTime, const Tn::FrameFormat&,
                                               const Kw::BinaryData&) override {
    out = {};
    return Olm::kSuccess;
  }
  Olm::Result GetVideoFrameIdentifier(Guid& out, TickTime, const Tn::FrameFormat&,
                                      const Kw::BinaryData&) override {
    out = {};
    return Olm::kSuccess;
  }
  Olm::Result GetNullVideoIdentifier(Guid& out) override {
    out = {};
    return Olm::kSuccess;
  }
  Guid GetContentState() override { return {}; }
  bool QueryVideoAlwaysFalseB() override { return false; }
  void VideoNoOpB() override {}
  bool QueryVideoAlwaysFalseC() override { return false; }
  // The result goes out twice, through the reference and as the return value, and the flag is
  // cleared so that no old value remains.
  EmptyVideoResult GetEmptyVideoResult(EmptyVideoResult& out, int64_t, int64_t,
                                       bool& flag) override {
    out = {};
    flag = false;
    return out;
  }

 private:
  friend class FakeHostObject<FakeVideoSource>;
  FakeVideoSource(ZelMedia::VideoStreamDescription description, TickTime duration,
                  uint32_t stillValue)
      : d(std::move(description)), mDuration(duration), mStillValue(stillValue) {}
  ~FakeVideoSource() override = default;
  // The fake's own copy of the description. The getters read its fields and there is no way to
  // change them later, so a test must complete the description before Create.
  ZelMedia::VideoStreamDescription d;
  TickTime mDuration;
  uint32_t mStillValue;
};

// A host audio source answering from a stream description.
class FakeAudioSource final : public FakeHostObject<FakeAudioSource>,
                              public Kw::ISource,
                              public Pk::IAudioSource {
 public:
  using TickTime = moxmediatypes::TickTime;
  static const Olm::InterfaceID& IID() { return Pk::IAudioSource::IID(); }
  // The audio interface is listed first and so answers for the base interface as well.
  ZELTEST_FAKE_REFCOUNT() { return Offer<Pk::IAudioSource, Kw::ISource>(iid, out); }

  Olm::Result GetDuration(TickTime& out) override {
    mCounts.Note("GetDuration");
    out = mDuration;
    return Olm::kSuccess;
  }
  Olm::Result IsStillImage(uint32_t& out) override {
    out = 0;
    return Olm::kSuccess;
  }
  moxmediatypes::FrameRate GetAudioFrameRate() override { return d.mAudioFrameRate; }
  // Fixed, whatever channels the description has; those are reported by the two operations that
  // follow.
  int32_t GetAudioChannelLayout() override { return -1; }
  uint32_t GetNumAudioChannels() override {
    // Derived from the same list that GetAudioChannelDescriptions gives out, so the number and the
    // descriptions agree.
    return static_cast<uint32_t>(d.mAudioChannelLayout.size());
  }
  Olm::Result GetAudioChannelDescriptions(
      std::vector<moxmediatypes::AudioChannelDescription>& out) override {
    out = d.mAudioChannelLayout;
    return Olm::kSuccess;
  }
  uint32_t GetAudioSampleType() override { return static_cast<uint32_t>(d.mAudioSampleType); }
  // There are no samples behind the description, so the buffer is left untouched and the request
  // refused.
  Olm::Result GetAudio(int64_t, Pk::AudioBuffer&, const TickTime&) override {
    return Olm::kResultUnsupported;
  }
  uint64_t GetEmptyAudioResult(uint64_t& out) override { return out = 0; }

 private:
  friend class FakeHostObject<FakeAudioSource>;
  FakeAudioSource(ZelMedia::AudioStreamDescription description, TickTime duration)
      : d(std::move(description)), mDuration(duration) {}
  ~FakeAudioSource() override = default;
  ZelMedia::AudioStreamDescription d;
  TickTime mDuration;
};

// A source that is neither a video nor an audio source: what a host hands out
// for a stream it cannot open.
class FakeOpaqueSource final : public FakeHostObject<FakeOpaqueSource>, public Kw::ISource {
 public:
  static const Olm::InterfaceID& IID() { return Kw::ISource::IID(); }
  // A query for a video or audio source is refused here, which is how a caller finds out that it
  // cannot use the stream.
  ZELTEST_FAKE_REFCOUNT() { return Offer<Kw::ISource>(iid, out); }
  Olm::Result GetDuration(moxmediatypes::TickTime& out) override {
    // Duration and still value are plain valid answers, so the missing interfaces are what sets
    // this source apart, not a failing call.
    out = moxmediatypes::kTime_Zero;
    return Olm::kSuccess;
  }
  Olm::Result IsStillImage(uint32_t& out) override {
    out = 0;
    return Olm::kSuccess;
  }

 private:
  friend class FakeHostObject<FakeOpaqueSource>;
  FakeOpaqueSource() = default;
  ~FakeOpaqueSource() override = default;
};

class FakeMasterClip;

// A placed clip; it may show no master clip.
class FakeClip final : public FakeHostObject<FakeClip>, public Tn::IClip {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IClip::IID(); }
  ZELTEST_FAKE_REFCOUNT() { return Offer<Tn::IClip>(iid, out); }
  Olm::InterfaceRef<Tn::IMasterClip> GetMasterClip() override {
    // Counted even when there is no master clip to give, so a test can see that the clip was
    // looked into.
    mCounts.Note("GetMasterClip");
    return mMaster;
  }

 private:
  friend class FakeHostObject<FakeClip>;
  explicit FakeClip(Olm::InterfaceRef<Tn::IMasterClip> master = {}) : mMaster(std::move(master)) {}
  ~FakeClip() override = default;
  Olm::InterfaceRef<Tn::IMasterClip> mMaster;
};

// A track item. With a clip interface it shows a clip (possibly none);
// without one it is something else placed in a track.
class FakeTrackItem final : public FakeHostObject<FakeTrackItem>, public Tn::IClipTrackItem {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IClipTrackItem::IID(); }
  ZELTEST_FAKE_REFCOUNT() {
    // Has to come before Offer, which would accept the identifier. The item still answers to the
    // base interface, as a track hands out its items by that type and the caller then queries for
    // the clip interface.
    if (!mShowsClip && iid == Tn::IClipTrackItem::IID()) {
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    return Offer<Tn::IClipTrackItem>(iid, out);
  }
  Olm::InterfaceRef<Tn::IClip> GetChildClip() override {
    mCounts.Note("GetChildClip");
    return mClip;
  }
  // Builds the usual chain of item, clip and master clip. An empty master gives a clip without
  // one, which is different from Create(true), an item without a clip, and from Create(false), an
  // item that is not a clip item at all.
  static Olm::InterfaceRef<FakeTrackItem> Showing(Olm::InterfaceRef<Tn::IMasterClip> master) {
    return Create(true, FakeClip::Create(std::move(master)));
  }

 private:
  friend class FakeHostObject<FakeTrackItem>;
  FakeTrackItem(bool showsClip, Olm::InterfaceRef<Tn::IClip> clip = {})
      : mShowsClip(showsClip), mClip(std::move(clip)) {}
  ~FakeTrackItem() override = default;
  bool mShowsClip;
  Olm::InterfaceRef<Tn::IClip> mClip;
};

// Holds its items by the base interface, so that clip items and other objects can be mixed in one
// track as a test needs.
class FakeTrack final : public FakeHostObject<FakeTrack>, public Tn::ITrack {
 public:
  static const Olm::InterfaceID& IID() { return Tn::ITrack::IID(); }
  ZELTEST_FAKE_REFCOUNT() { return Offer<Tn::ITrack>(iid, out); }
  void GetTrackItems(int32_t kind, std::vector<Olm::InterfaceRef<Olm::OlmUnknown>>& out) override {
    // The kind becomes part of the counted name, so a request with kind 1 is found under
    // "GetTrackItems(1)" and not under "GetTrackItems".
    mCounts.Note("GetTrackItems(" + std::to_string(kind) + ")");
    // The list is not filtered by kind; each request gets all the items.
    out = mItems;
  }

 private:
  friend class FakeHostObject<FakeTrack>;
  explicit FakeTrack(std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> items)
      : mItems(std::move(items)) {}
  ~FakeTrack() override = default;
  std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> mItems;
};

// A track group; given a sample type it also offers the audio group's interface.
class FakeTrackGroup final : public FakeHostObject<FakeTrackGroup>,
                             public Tn::ITrackGroup,
                             public Tn::IAudioTrackGroup {
 public:
  static const Olm::InterfaceID& IID() { return Tn::ITrackGroup::IID(); }
  ZELTEST_FAKE_REFCOUNT() {
    // Without a sample type the group does not pass as an audio group, though it has that base.
    // The other identifiers still go to Offer.
    if (!mSampleType && iid == Tn::IAudioTrackGroup::IID()) {
      *out = nullptr;
      return Olm::kResultNoInterface;
    }
    return Offer<Tn::ITrackGroup, Tn::IAudioTrackGroup>(iid, out);
  }
  void GetTracks(std::vector<Olm::InterfaceRef<Tn::ITrack>>& out) override {
    mCounts.Note("GetTracks");
    out = mTracks;
  }
  // The 0 can be seen just by a direct call, as a query for this interface is refused when no
  // sample type is set.
  uint32_t GetAudioSampleType() override { return mSampleType.value_or(0); }
  // One track holding the given items.
  static Olm::InterfaceRef<FakeTrackGroup> Holding(
      std::vector<Olm::InterfaceRef<Olm::OlmUnknown>> items,
      std::optional<uint32_t> sampleType = std::nullopt) {
    return Create(std::vector<Olm::InterfaceRef<Tn::ITrack>>{FakeTrack::Create(std::move(items))},
                  sampleType);
  }
  // Lets go of the tracks and, where nobody else holds them, of everything beneath them. This also
  // cuts a cycle of references that runs through the group.
  void Clear() { mTracks.clear(); }

 private:
  friend class FakeHostObject<FakeTrackGroup>;
  FakeTrackGroup(std::vector<Olm::InterfaceRef<Tn::ITrack>> tracks,
                 std::optional<uint32_t> sampleType)
      : mTracks(std::move(tracks)), mSampleType(sampleType) {}
  ~FakeTrackGroup() override = default;
  std::vector<Olm::InterfaceRef<Tn::ITrack>> mTracks;
  std::optional<uint32_t> mSampleType;
};

// What a fake sequence answers.
struct FakeSequenceAnswers {
  // Zero unless a test sets it; the length is not worked out from the tracks.
  moxmediatypes::TickTime duration = moxmediatypes::kTime_Zero;
  std::u16string name = u"fake sequence";
  Kw::Rect frameRect{0, 0, 1920, 1080};
  int32_t fieldType = 0;
  moxmediatypes::PixelAspectRatio pixelAspectRatio;
  moxmediatypes::FrameRate videoFrameRate;
  moxmediatypes::FrameRate audioFrameRate;
  int32_t channelCode = 1;
  // Both groups are empty references until set, and GetTrackGroup then answers with an empty one.
  // They are kept by the fake's type so that a test can still reach Clear through Configure.
  Olm::InterfaceRef<FakeTrackGroup> video;
  Olm::InterfaceRef<FakeTrackGroup> audio;
};

// Answers from its settings at the time of each call, so a change made through Configure shows in
// the next one. Just the requests for track groups are counted.
class FakeSequence final : public FakeHostObject<FakeSequence>, public Tn::ISequence {
 public:
  static const Olm::InterfaceID& IID() { return Tn::ISequence::IID(); }
  ZELTEST_FAKE_REFCOUNT() { return Offer<Tn::ISequence>(iid, out); }
  moxmediatypes::TickTime GetDuration() override { return a.duration; }
  void GetName(std::u16string& out) override { out = a.name; }
  Kw::Rect GetVideoFrameRect() override { return a.frameRect; }
  int32_t GetFieldType() override { return a.fieldType; }
  moxmediatypes::PixelAspectRatio GetPixelAspectRatio() override { return a.pixelAspectRatio; }
  moxmediatypes::FrameRate GetVideoFrameRate() override { return a.videoFrameRate; }
  moxmediatypes::FrameRate GetAudioFrameRate() override { return a.audioFrameRate; }
  int32_t GetAudioChannelCode() override { return a.channelCode; }
  Olm::InterfaceRef<Tn::ITrackGroup> GetTrackGroup(const moxcore::utility::Guid& type) override {
    // A type other than video gets the audio group and is counted under the audio name.
    const bool video = type == Kw::kMediaType_Video;
    mCounts.Note(video ? "GetTrackGroup(video)" : "GetTrackGroup(audio)");
    return video ? a.video : a.audio;
  }
  FakeSequenceAnswers& Configure() { return a; }

 private:
  friend class FakeHostObject<FakeSequence>;
  explicit FakeSequence(FakeSequenceAnswers answers) : a(std::move(answers)) {}
  ~FakeSequence() override = default;
  FakeSequenceAnswers a;
};

// A master clip of a media (content type 1) or of a sequence (2).
class FakeMasterClip final : public FakeHostObject<FakeMasterClip>, public Tn::IMasterClip {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IMasterClip::IID(); }
  ZELTEST_FAKE_REFCOUNT() { return Offer<Tn::IMasterClip>(iid, out); }
  Olm::InterfaceRef<Tn::IMedia> GetMedia(int32_t index) override {
    // The index is counted as part of the name, as in "GetMedia(0)", but does not affect the
    // answer: each index gives the same media.
    mCounts.Note("GetMedia(" + std::to_string(index) + ")");
    return mMedia;
  }
  int32_t GetContentType() override { return mContentType; }
  Olm::InterfaceRef<Tn::ISequence> GetSequence() override {
    mCounts.Note("GetSequence");
    return mSequence;
  }
  // Leaves the sequence empty, so GetSequence on such a clip gives an empty reference.
  static Olm::InterfaceRef<FakeMasterClip> OfMedia(Olm::InterfaceRef<Tn::IMedia> media) {
    return Create(Tn::kMasterClipContent_Media, std::move(media),
                  Olm::InterfaceRef<Tn::ISequence>());
  }
  // The reverse case: here the media is the empty one, and GetMedia gives an empty reference for
  // each index.
  static Olm::InterfaceRef<FakeMasterClip> OfSequence(Olm::InterfaceRef<Tn::ISequence> sequence) {
    return Create(Tn::kMasterClipContent_Sequence, Olm::InterfaceRef<Tn::IMedia>(),
                  std::move(sequence));
  }
  // Host data may nest clips in a cycle; tests break it with this when done.
  void SetSequence(Olm::InterfaceRef<Tn::ISequence> sequence) { mSequence = std::move(sequence); }

 private:
  friend class FakeHostObject<FakeMasterClip>;
  FakeMasterClip(int32_t contentType, Olm::InterfaceRef<Tn::IMedia> media,
                 Olm::InterfaceRef<Tn::ISequence> sequence)
      : mContentType(contentType), mMedia(std::move(media)), mSequence(std::move(sequence)) {}
  ~FakeMasterClip() override = default;
  // Set at creation and not changed by SetSequence, so a clip made by OfMedia goes on reporting
  // media even after it was given a sequence.
  int32_t mContentType;
  Olm::InterfaceRef<Tn::IMedia> mMedia;
  // A strong reference. If the sequence's tracks lead back to this master clip, each object in the
  // ring keeps the next alive and no count reaches 0 until one link is cleared.
  Olm::InterfaceRef<Tn::ISequence> mSequence;
};

}  // namespace zeltest
