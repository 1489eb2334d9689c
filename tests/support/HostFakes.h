#pragma once
// What the host hands the library around a local file: a media info of the
// host's importer, recording each call with its arguments, and a media over it.
#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxcore/utility/UTF.h"
#include "olm/OlmUnknown.h"
#include "ry/MediaTrim.h"
#include "tn/MediaInfo.h"

namespace zeltest {

// Which companions of the media info a fake offers.
enum FakeInterface : unsigned {
  kFakeFile = 1,
  kFakeMetaData = 2,
  kFakeAnalysis = 4,
  kFakeTrim = 8,
  kFakeCircular = 16,
  kFakeAllInterfaces = 31,
};

// What GetMediaInfoForData of a fake answers.
enum class FakeForData { Itself, Other, Failure, NoMediaInfo };

struct FakeHostAnswers {
  unsigned interfaces = 0;
  std::u16string mediaPath = u"/fake/media.mov";
  FakeForData forData = FakeForData::Itself;
  Olm::InterfaceRef<Tn::IMediaInfo> other;  // for FakeForData::Other
  Olm::Result forDataFailure = Olm::MakeResult(0xA00F0003u);
  Olm::Result createSource = 0x2A;
  moxcore::utility::ImmutableString stationID = "fake-station";
};

inline FakeHostAnswers FakeAnswering(unsigned interfaces) {
  FakeHostAnswers answers;
  answers.interfaces = interfaces;
  return answers;
}

class FakeHostMediaInfo final : public Tn::IMediaInfo,
                                public Tn::IMediaFile,
                                public Tn::IMediaMetaData,
                                public Tn::IMediaAnalysis,
                                public Ry::IMediaTrim,
                                public Tn::ICircularDependencyOwner {
 public:
  using Guid = moxcore::utility::Guid;
  using V = Olm::HostValue;
  static const Olm::InterfaceID& IID() { return Tn::IMediaInfo::IID(); }

  using ForData = FakeForData;
  using Answers = FakeHostAnswers;

  static Olm::InterfaceRef<FakeHostMediaInfo> Create(Answers answers = {}) {
    return Olm::InterfaceRef<FakeHostMediaInfo>::Attach(new FakeHostMediaInfo(std::move(answers)));
  }

  int32_t AddRef() override { return ++mRefs; }
  int32_t Release() override {
    int32_t n = --mRefs;
    if (n == 0) delete this;
    return n;
  }
  int32_t RefCount() const { return mRefs.load(); }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);
    if (r == Olm::kSuccess) AddRef();
    return r;
  }
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = nullptr;
    const unsigned f = mAnswers.interfaces;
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
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }

  // Every call, as "Name(arg,arg)".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  std::string LastCall() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.empty() ? std::string() : mCalls.back();
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
  }
  Answers& Configure() { return mAnswers; }

  // Tn::IMediaInfo
  int32_t GetStreamCount(const Guid& t) override { return Note(41, "GetStreamCount", t); }
  void GetSource(Olm::InterfaceRef<Kw::ISource>& out, const Guid& t, uint64_t i) override {
    out.Reset();
    Note(0, "GetSource", t, i);
  }
  uint64_t GetStreamGroupCount() override { return Note(42u, "GetStreamGroupCount"); }
  void GetStreamGroup(uint64_t g, uint64_t& a, uint64_t& v) override {
    a = 70;
    v = 71;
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
    out = u"fake title";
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
  Olm::Result CreateSource(const Guid& t, uint64_t i, const Kw::BinaryData& prefs, V arg,
                           const std::u16string& text, Olm::InterfaceRef<Kw::ISource>&) override {
    return Note(mAnswers.createSource, "CreateSource", t, i, prefs.GetSize(), arg.word,
                moxcore::utility::UTF16to8(text));
  }
  Olm::Result GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                  const Kw::BinaryData& data) override {
    Note(0, "GetMediaInfoForData", data.GetSize());
    switch (mAnswers.forData) {
      case ForData::Itself:
        out = Olm::InterfaceRef<Tn::IMediaInfo>(static_cast<Tn::IMediaInfo*>(this));
        return Olm::kSuccess;
      case ForData::Other:
        out = mAnswers.other;
        return Olm::kSuccess;
      case ForData::Failure:
        return mAnswers.forDataFailure;
      case ForData::NoMediaInfo:
        out.Reset();
        return Olm::kSuccess;
    }
    return Olm::kResultFailure;
  }
  bool QueryFlagA() override { return Note(true, "QueryFlagA"); }
  bool QueryFlagB() override { return Note(true, "QueryFlagB"); }
  bool QueryFlagC() override { return Note(true, "QueryFlagC"); }
  uint32_t ForwardedQuery(V a, V b, V c, Tn::HostRef r, V d, V e, V f) override {
    return Note(77u, "ForwardedQuery", a.word, b.word, c.word, r ? "ref" : "noref", d.word, e.word,
                f.word);
  }
  bool IsOffline() override { return Note(false, "IsOffline"); }
  bool QueryFlagD() override { return Note(false, "QueryFlagD"); }
  void SetValueA(V a, V b) override { Note(0, "SetValueA", a.word, b.word); }
  void SetValueB(V a) override { Note(0, "SetValueB", a.word); }
  void GetExtraText(std::u16string& out) override {
    out = u"extra";
    Note(0, "GetExtraText");
  }

  // The companions answer only what the object's forwarding needs today.
  void GetFilePath(std::u16string& out) override { out = mAnswers.mediaPath; }
  void GetDocumentID(Guid& out) override { out = Guid("0F0F0F0F-0000-4000-8000-0000000000D0"); }
  void GetContentState(Guid& out) override { out = Guid("0F0F0F0F-0000-4000-8000-0000000000C0"); }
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
  Olm::Result ReadMetaDatum(const Kw::BinaryData&, uint32_t, V, Kw::BinaryData&) override {
    return 0;
  }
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

 private:
  explicit FakeHostMediaInfo(Answers answers) : mAnswers(std::move(answers)) {}
  ~FakeHostMediaInfo() override = default;

  static void Put(std::ostringstream& s, const Guid& g) { s << g.AsUTF8String(); }
  template <class T>
  static void Put(std::ostringstream& s, const T& v) {
    s << v;
  }
  template <class R, class... A>
  R Note(R answer, const char* name, const A&... args) {
    std::ostringstream s;
    s << name << "(";
    const char* sep = "";
    ((s << sep, Put(s, args), sep = ","), ...);
    (void)sep;
    s << ")";
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(s.str());
    return answer;
  }

  std::atomic<int32_t> mRefs{1};
  Answers mAnswers;
  mutable std::mutex mMutex;
  std::vector<std::string> mCalls;
};

// A host clip's media over a media info.
class FakeMedia final : public Tn::IMedia {
 public:
  static const Olm::InterfaceID& IID() { return Tn::IMedia::IID(); }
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
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    *out = (iid == Tn::IMedia::IID() || iid == Olm::OlmUnknown::IID()) ? this : nullptr;
    return *out ? Olm::kSuccess : Olm::kResultNoInterface;
  }
  void GetMediaInfoClassID(moxcore::utility::Guid& out) override { out = mClassID; }
  Olm::InterfaceRef<Tn::IMediaInfo> GetMediaInfo() override { return mInfo; }
  Kw::BinaryData GetMediaData() override { return mData; }
  Olm::InterfaceRef<Kw::ISource> GetMediaStream(const moxcore::utility::Guid&, uint64_t) override {
    return {};
  }
  // A media answers its info's questions the same way.
  Olm::Result GetMediaInfoForData(Olm::InterfaceRef<Tn::IMediaInfo>& out,
                                  const Kw::BinaryData& data) {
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
};

}  // namespace zeltest
