#pragma once
// The host's file media: what a host clip holds for an opened media info,
// and the video stream through which the clip reaches the media info's source.
#include <cstdint>
#include <map>
#include <string>

#include "kw/BinaryData.h"
#include "kw/Source.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "tn/MediaInfo.h"

namespace Tn {

using RequestParameters = std::map<std::u16string, std::u16string>;

// A stream of a file media; answered by what GetMediaStream gives.
class IMediaStream : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual moxcore::utility::Guid GetMediaType() = 0;
};

// The stream's source, made by the media info the stream belongs to.
class IStreamSourceProvider : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID();
  virtual Olm::Result GetStreamSource(Olm::InterfaceRef<Kw::ISource>& out) = 0;
};

class MediaFactory {
 public:
  // A media over the media info. The flags and the two numbers are the
  // host's and change nothing here. An empty media info gives 0xA00F0001.
  static Olm::Result CreateFileMedia(const Olm::InterfaceRef<IMediaInfo>& mediaInfo,
                                     const Kw::BinaryData& locatorData,
                                     const RequestParameters& parameters,
                                     const moxmediatypes::FrameRate& frameRate, bool flag1,
                                     bool flag2, int32_t value1, int32_t value2,
                                     Olm::InterfaceRef<IMedia>& out);
};

}  // namespace Tn
