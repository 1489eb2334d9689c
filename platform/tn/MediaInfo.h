#pragma once
// The host's media-info interfaces: what the host asks of the object it holds
// per asset, its file, metadata and analysis companions, the media a host
// clip wraps, and the metadata-changed message. Slots are declared in the
// host's order; slots the host names only by their shape get names that say
// it, with their position in a comment.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/HostValue.h"
#include "olm/OlmUnknown.h"

namespace Tn {

using HostRef = Olm::InterfaceRef<Olm::OlmUnknown>;

class IMediaInfo : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  virtual int32_t GetStreamCount(const moxcore::utility::Guid& mediaType) = 0;
  virtual void GetSource(Olm::InterfaceRef<Kw::ISource>& out,
                         const moxcore::utility::Guid& mediaType, uint64_t streamIndex) = 0;
  virtual uint64_t GetStreamGroupCount() = 0;
  virtual void GetStreamGroup(uint64_t groupIndex, uint64_t& audioIndex, uint64_t& videoIndex) = 0;
  virtual void GetClassID(moxcore::utility::Guid& out) = 0;
  virtual void GetMediaPath(std::u16string& out) = 0;
  virtual void GetStreamGroupTitle(std::u16string& out, uint64_t groupIndex) = 0;
  // The host's own answer, which implementations may keep.
  virtual void GetAuxiliaryText(std::u16string& out) { out.clear(); }
  virtual void GetStationID(moxcore::utility::ImmutableString& out) = 0;
  virtual void GetAuxiliaryData(Kw::BinaryData& out) = 0;
  virtual Olm::Result CreateSource(const moxcore::utility::Guid& mediaType, uint64_t streamIndex,
                                   const Kw::BinaryData& importerPrefs, Olm::HostValue argument,
                                   const std::u16string& text,
                                   Olm::InterfaceRef<Kw::ISource>& out) = 0;
  virtual Olm::Result GetMediaInfoForData(Olm::InterfaceRef<IMediaInfo>& out,
                                          const Kw::BinaryData& data) = 0;
  virtual bool QueryFlagA() = 0;  // slot 13
  virtual bool QueryFlagB() = 0;  // slot 14
  virtual bool QueryFlagC() = 0;  // slot 15
  // Slot 16: three values, a reference the callee releases, three values.
  virtual uint32_t ForwardedQuery(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                  HostRef reference, Olm::HostValue d, Olm::HostValue e,
                                  Olm::HostValue f) = 0;
  virtual bool IsOffline() = 0;
  virtual bool QueryFlagD() = 0;                                   // slot 18
  virtual void SetValueA(Olm::HostValue a, Olm::HostValue b) = 0;  // slot 19
  virtual void SetValueB(Olm::HostValue a) = 0;                    // slot 20
  virtual void GetExtraText(std::u16string& out) = 0;              // slot 21
};

class IMediaFile : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  virtual void GetFilePath(std::u16string& out) = 0;
  virtual void GetDocumentID(moxcore::utility::Guid& out) = 0;
  virtual void GetContentState(moxcore::utility::Guid& out) = 0;
  virtual void PassValuePair(Olm::HostValue a, Olm::HostValue b) = 0;  // slot 4
  virtual void TakeValuePair(Olm::HostValue a, Olm::HostValue b) = 0;  // slot 5
  virtual uint32_t QueryValueQuad(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                  Olm::HostValue d) = 0;                       // slot 6
  virtual Olm::Result ApplyValuePair(Olm::HostValue a, Olm::HostValue b) = 0;  // slot 7
  virtual bool QueryFileFlag() = 0;                                            // slot 8
};

class IMediaMetaData : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  virtual bool QueryMetaDataFlagA() = 0;  // slot 1
  virtual Olm::Result ApplyValueOctet(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                      Olm::HostValue d, Olm::HostValue e, Olm::HostValue f,
                                      Olm::HostValue g, Olm::HostValue h) = 0;  // slot 2
  virtual void GetOriginalTime(moxmediatypes::TickTime& out) = 0;
  virtual void GetAlternateTime(moxmediatypes::TickTime& out) = 0;
  virtual void GetLogComment(std::u16string& out) = 0;
  virtual void GetOriginalReel(std::u16string& out) = 0;
  virtual void GetAlternateReel(std::u16string& out) = 0;
  virtual bool IsDropFrame() = 0;
  virtual bool QueryMetaDataFlagB() = 0;  // slot 9
  virtual void GetPixelAspectRatio(moxmediatypes::PixelAspectRatio& out) = 0;
  virtual uint32_t GetFieldType() = 0;
  virtual bool UseAlternateStart() = 0;
  virtual Olm::Result ApplyReferencePair(HostRef a, HostRef b) = 0;  // slot 13
  virtual Olm::Result ApplyValueDecad(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                      Olm::HostValue d, Olm::HostValue e, Olm::HostValue f,
                                      Olm::HostValue g, Olm::HostValue h, Olm::HostValue i,
                                      Olm::HostValue j) = 0;  // slot 14
  virtual Olm::Result ApplyFlag(bool flag) = 0;               // slot 15
  virtual Olm::Result ReadMetaDatum(const Kw::BinaryData& request, uint32_t datumType,
                                    Olm::HostValue further, Kw::BinaryData& out) = 0;
  virtual Olm::Result WriteMetaDatum(Olm::HostValue first, uint32_t datumType, Olm::HostValue third,
                                     const Kw::BinaryData& packet, bool flag, bool sixth,
                                     uint32_t* outRequestID, Olm::HostValue eighth) = 0;
  virtual void GetTextList(std::vector<std::u16string>& out) = 0;  // slot 18
  virtual bool QueryMetaDataFlagC() = 0;                           // slot 19
  virtual Olm::Result GetMetaDataHash(uint32_t (&out)[4], const std::string& partPath) = 0;
  virtual void GetStationID(moxcore::utility::ImmutableString& out) = 0;
  virtual bool CanWriteMetaData() = 0;
};

class IMediaAnalysis : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();

  // Slot 1: ten arguments, one of them the out list of text lines.
  virtual Olm::Result GetImporterTestingInfo(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                             Olm::HostValue d, Olm::HostValue e, Olm::HostValue f,
                                             Olm::HostValue g, Olm::HostValue h, Olm::HostValue i,
                                             std::vector<std::u16string>& lines) = 0;
  virtual bool QueryAnalysisFlag() = 0;  // slot 2
  virtual uint32_t QueryAnalysisQuad(Olm::HostValue a, Olm::HostValue b, Olm::HostValue c,
                                     Olm::HostValue d) = 0;  // slot 3
  virtual void GetImporterTestingTitle(std::u16string& out) = 0;
};

class ICircularDependencyOwner : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual bool DependsOn(const moxcore::utility::Guid& id) = 0;
};

// A host media: what a host clip wraps.
class IMedia : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  // True for the host's placeholder media, which has nothing to describe
  // (ours: the host's name of this query is not known).
  virtual bool IsNullMedia() = 0;
  virtual void GetMediaInfoClassID(moxcore::utility::Guid& out) = 0;
  virtual Olm::InterfaceRef<IMediaInfo> GetMediaInfo() = 0;
  virtual Kw::BinaryData GetMediaData() = 0;
  virtual Olm::InterfaceRef<Kw::ISource> GetMediaStream(const moxcore::utility::Guid& mediaType,
                                                        uint64_t streamIndex) = 0;
  // A name for messages about the media (ours).
  virtual void GetDisplayName(std::u16string& out) = 0;
};

// Told to the host's UI when an asset's metadata changed; the payload of the
// posted message.
struct MediaMetaDataChangedMessage {
  Olm::InterfaceRef<IMediaMetaData> target;
  std::set<int32_t> requestIDs;

  // A fixed text, not the compiler's type name, since the host must hash the same one.
  static const std::string& TypeName();
  static uint32_t MessageID();
};

}  // namespace Tn
