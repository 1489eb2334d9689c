#pragma once
// The host's timeline objects as the library reads them: a sequence, its
// track groups, tracks and items, the clip an item shows and the master clip
// behind it. The host names only two of these interfaces by id
// (IClipTrackItem and IAudioTrackGroup); the ids of the others are ours, as
// are the names of the interfaces other than ISequence and IMasterClip and
// of every operation whose host name is not known.
#include <cstdint>
#include <string>
#include <vector>

#include "kw/VideoFrame.h"
#include "moxcore/utility/Guid.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "tn/MediaInfo.h"

namespace Tn {

class IMasterClip;
class ITrack;

// The clips of one media type of a sequence, as tracks.
class ITrackGroup : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // ours
  virtual void GetTracks(std::vector<Olm::InterfaceRef<ITrack>>& out) = 0;
};

// Offered by an audio track group: the sample type its mix is made in.
class IAudioTrackGroup : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // DA06C50F-1F71-4AF3-8866-C9A99D455826
  virtual uint32_t GetAudioSampleType() = 0;
};

class ITrack : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // ours
  // The meaning of kind is the host's; the library always asks with 1.
  virtual void GetTrackItems(int32_t kind,
                             std::vector<Olm::InterfaceRef<Olm::OlmUnknown>>& out) = 0;
};

// A clip placed in a track.
class IClip : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // ours
  // Empty when the clip shows no master clip.
  virtual Olm::InterfaceRef<IMasterClip> GetMasterClip() = 0;
};

// Offered by a track item that shows a clip.
class IClipTrackItem : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // E8035A1F-A95C-40F6-AD36-065DDF89F4D2
  virtual Olm::InterfaceRef<IClip> GetChildClip() = 0;
};

class ISequence : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // ours
  virtual moxmediatypes::TickTime GetDuration() = 0;
  virtual void GetName(std::u16string& out) = 0;
  virtual Kw::Rect GetVideoFrameRect() = 0;
  virtual int32_t GetFieldType() = 0;
  virtual moxmediatypes::PixelAspectRatio GetPixelAspectRatio() = 0;
  virtual moxmediatypes::FrameRate GetVideoFrameRate() = 0;
  virtual moxmediatypes::FrameRate GetAudioFrameRate() = 0;
  // 0 mono, 1 stereo, 2 legacy 5.1, 3 32 discrete channels, -1 none.
  virtual int32_t GetAudioChannelCode() = 0;
  // mediaType is Kw::kMediaType_Video or Kw::kMediaType_Audio.
  virtual Olm::InterfaceRef<ITrackGroup> GetTrackGroup(const moxcore::utility::Guid& mediaType) = 0;
};

// What a master clip holds.
enum MasterClipContentType : int32_t {
  kMasterClipContent_Media = 1,
  kMasterClipContent_Sequence = 2,
};

class IMasterClip : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();  // ours
  // The meaning of index is the host's; the library always asks with 0.
  virtual Olm::InterfaceRef<IMedia> GetMedia(int32_t index) = 0;
  virtual int32_t GetContentType() = 0;
  virtual Olm::InterfaceRef<ISequence> GetSequence() = 0;
};

// The host's helpers over a master clip. An empty clip raises
// Olm::NullInterfaceException.
namespace MasterClipUtils {
Olm::InterfaceRef<IMedia> GetMedia(const Olm::InterfaceRef<IMasterClip>& clip, int32_t index);
int32_t GetContentType(const Olm::InterfaceRef<IMasterClip>& clip);
Olm::InterfaceRef<ISequence> GetSequence(const Olm::InterfaceRef<IMasterClip>& clip);
}  // namespace MasterClipUtils

}  // namespace Tn
