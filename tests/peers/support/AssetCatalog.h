/*
 * Turns JSON text into a default asset and a list of assets, finds them by identifier or name, and
 * derives descriptions, frame counts and GOP counts from their plain values. FromFile hands its
 * text to FromJSON, which reads the default first because each listed asset starts as a copy of
 * it. ReadAsset checks the merged values once, and the divisions in CatalogAsset rely on that
 * check. Lookups change nothing and return references into the catalog, which must outlive them.
 */
#pragma once
// The assets the render-node simulator knows, read from one JSON file: the
// simulator answers from it, and tests and the demo describe the same assets
// to their sources, so both sides agree on size, rate, length and GOPs.
//
// {"default": <asset>, "assets": [<asset>, ...]}, an asset being
//   {"name", "production", "version", "asset" | "locatorID", "group",
//    "video": {"width", "height", "frameRate": fps | [num, den], "duration": s,
//              "gopSize", "codec": "DCTx" | "uncompressed", "quality"},
//    "audio": {"sampleRate", "channels", "duration": s, "codec": "PCMx" | "MP3x"},
//    "preflight": {"mediaOnlineStatus", "pixelFormats": [name], "origReel", "logComment"}}
// Members left out keep the built-in default asset's values.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/ZelMediaMetaData.h"
#include "kw/VideoFrame.h"
#include "mediainfo/ZelMediaSourceDescription.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxmediatypes/MediaTypes.h"
#include "moxmediatypes/PixelFormats.h"

namespace zeltest {

// The built-in values are valid by themselves, so a catalog without any JSON still describes a
// playable asset. Code that fills the fields by hand must keep sizes, rate and gopSize positive,
// since the methods divide by them unchecked.
struct CatalogAsset {
  std::string name = "default";
  // Identity: an asset name or a media-locator id; a default asset has neither.
  std::string production, version, asset, locatorID;
  uint32_t group = 0;

  int32_t width = 320, height = 180;
  // A fraction, so that a rate such as 30000/1001 is held exactly.
  int64_t rateNumerator = 30, rateDenominator = 1;
  double durationSeconds = 10;
  int32_t gopSize = 15;
  bool uncompressed = false;
  uint32_t dctQuality = 85;

  uint32_t audioSampleRate = 48000, audioChannels = 2;
  double audioDurationSeconds = 10;
  std::string audioCodec = "PCMx";
  // The asset's audio length in samples; silence after.
  uint64_t AudioSamples() const {
    // Rounded to the nearest sample, so a product that lands just below a whole number does not
    // lose one. The built-in values give 10 * 48000 = 480000.
    return static_cast<uint64_t>(std::llround(audioDurationSeconds * audioSampleRate));
  }

  uint32_t mediaOnlineStatus = 100;
  std::vector<moxmediatypes::PixelFormat> pixelFormats{Kw::kPixelFormat_BGRA_4444_8u};
  std::string origReel, logComment;

  // A locator id wins over the names if both are set. Matches decides in the same order, so the
  // two have to change together or an asset no longer answers to its own identifier.
  ZelMediaProtocol::RenderableSourceIdentifier Identifier() const {
    using moxcore::utility::ImmutableString;
    if (!locatorID.empty())
      return ZelMediaProtocol::RenderableSourceIdentifier(ImmutableString(locatorID),
                                                          Kw::BinaryData(), group);
    return ZelMediaProtocol::RenderableSourceIdentifier(
        ImmutableString(production), ImmutableString(version), ImmutableString(asset), group);
  }
  bool Matches(const ZelMediaProtocol::RenderableSourceIdentifier& id) const {
    if (id.GetStreamGroup() != group) return false;
    if (!locatorID.empty()) return id.GetMediaLocatorID().UTF8() == locatorID;
    // An asset without any identity must match nothing, or it would answer for identifiers whose
    // names are empty. Find gives those the default asset instead.
    if (asset.empty()) return false;
    // An empty version in the catalog accepts any version, while production and asset must be
    // equal.
    return id.GetProduction().UTF8() == production && id.GetAsset().UTF8() == asset &&
           (version.empty() || id.GetVersion().UTF8() == version);
  }

  // Multiplies before dividing to keep precision, then cuts to whole ticks. The other frame
  // methods build on this same value, so frame times and frame counts stay in step even where the
  // rate does not divide evenly.
  int64_t TicksPerFrame() const {
    return moxmediatypes::TickTime::kTicksPerSecond * rateDenominator / rateNumerator;
  }
  double FramesPerSecond() const { return double(rateNumerator) / double(rateDenominator); }
  moxmediatypes::TickTime Duration() const {
    return moxmediatypes::TickTime::TicksToTime(
        std::llround(durationSeconds * double(moxmediatypes::TickTime::kTicksPerSecond)));
  }
  // At least one frame, so that every asset has a GOP.
  int64_t FrameCount() const {
    const int64_t tpf = TicksPerFrame();
    // Rounds up, so a part of a frame at the end counts as one: with 100 ticks per frame, 250
    // ticks give (250 + 99) / 100 = 3 frames. The lower bound of 1 covers a duration so short that
    // it rounds to 0 ticks.
    return std::max<int64_t>(1, (Duration().GetTicks() + tpf - 1) / tpf);
  }
  moxmediatypes::TickTime FrameTime(int64_t frame) const {
    return moxmediatypes::TickTime::TicksToTime(frame * TicksPerFrame());
  }
  // The frame shown at t; an invalid time is the first frame.
  int64_t FrameAt(moxmediatypes::TickTime t) const {
    // The asset's length plays no part here, so a caller that needs a frame within the asset has
    // to compare the result with FrameCount.
    return t.IsValid() ? t.ToFrame64(TicksPerFrame()) : 0;
  }
  // Rounds up so that a shorter last GOP counts: with a gopSize of 15, 300 frames give 314 / 15 =
  // 20 and 301 frames give 21.
  int64_t GOPCount() const { return (FrameCount() + gopSize - 1) / gopSize; }

  ZelMedia::VideoStreamDescription VideoDescription() const {
    ZelMedia::VideoStreamDescription v;
    v.mVideoFrameRect = {0, 0, width, height};
    v.mFieldType = 0;
    v.mPixelAspectRatio = moxmediatypes::kPixelAspectRatio_Square;
    v.mVideoFrameRate = moxmediatypes::FrameRate::Create(TicksPerFrame());
    v.mVideoCodecDescription = uncompressed ? u"uncompressed" : u"DCTx";
    return v;
  }
  ZelMedia::AudioStreamDescription AudioDescription() const {
    ZelMedia::AudioStreamDescription a;
    // ReadAsset does not require a positive sample rate, so 0 can arrive here; the lower bound of
    // 1 keeps the division defined.
    a.mAudioFrameRate = moxmediatypes::FrameRate::Create(moxmediatypes::TickTime::kTicksPerSecond /
                                                         std::max<uint32_t>(1, audioSampleRate));
    // Channel labels count from 1, so two channels give 1 and 2.
    for (uint32_t c = 0; c < audioChannels; ++c) a.mAudioChannelLayout.push_back({int32_t(c + 1)});
    return a;
  }
  ZelMedia::ZelMediaSourceDescription SourceDescription() const {
    ZelMedia::ZelMediaSourceDescription d;
    d.mStreamGroups.push_back({u"", 0, 0});
    d.mVideoStreams.push_back(VideoDescription());
    d.mAudioStreams.push_back(AudioDescription());
    // This is the video's length; audioDurationSeconds does not enter the description.
    d.mDuration = Duration();
    return d;
  }
  ZelMediaProtocol::ZelMediaMetaData Preflight() const {
    ZelMediaProtocol::ZelMediaMetaData m;
    m.mediaOnlineStatus = mediaOnlineStatus;
    m.pixelFormats = pixelFormats;
    m.origReel = moxcore::utility::UTF8to16(origReel);
    m.logComment = moxcore::utility::UTF8to16(logComment);
    return m;
  }
};

class AssetCatalog {
 public:
  // Only the built-in default asset.
  AssetCatalog() = default;

  // Raises std::runtime_error on text that is not a catalog, naming what is wrong.
  static AssetCatalog FromJSON(std::string_view text) {
    namespace ser = moxcore::serialization;
    ser::VariantPtr root;
    try {
      root = ser::JSONParse(text);
    } catch (const std::exception& e) {
      // Parser errors are raised again as runtime_error, so a caller has one type to catch and
      // sees that the catalog was at fault.
      throw std::runtime_error(std::string("catalog is not JSON: ") + e.what());
    }
    if (!root || !ser::IsObject(*root)) throw std::runtime_error("catalog is not an object");
    AssetCatalog c;
    // Read before the list wherever it stands in the text. A default width of 640 thus becomes the
    // width of each listed asset that gives none itself.
    if (auto d = ser::GetVariantInObject(root, "default")) c.mDefault = ReadAsset(d, c.mDefault);
    if (auto list = ser::GetVariantInObject(root, "assets")) {
      if (!ser::IsArray(*list)) throw std::runtime_error("catalog: \"assets\" is not a list");
      // The copy includes the name and the identity. A listed asset without a "name" therefore
      // carries the default's, and one without a "production" belongs to the default's production.
      for (const auto& a : ser::AsArray(*list)) c.mAssets.push_back(ReadAsset(a, c.mDefault));
    }
    return c;
  }
  static AssetCatalog FromFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("catalog file cannot be opened: " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return FromJSON(ss.str());
  }

  // The catalogued asset of the identifier, or the default asset.
  const CatalogAsset& Find(const ZelMediaProtocol::RenderableSourceIdentifier& id) const {
    // The first match wins, so list order matters: an entry without a version placed before one
    // with a version takes the requests for both.
    for (const auto& a : mAssets)
      if (a.Matches(id)) return a;
    return mDefault;
  }
  // Raises std::out_of_range for a name not in the catalog.
  const CatalogAsset& Named(const std::string& name) const {
    // Looks only at the listed assets; the default is reached through Default, not by its name.
    for (const auto& a : mAssets)
      if (a.name == name) return a;
    throw std::out_of_range("no catalogued asset named " + name);
  }
  const CatalogAsset& Default() const { return mDefault; }
  const std::vector<CatalogAsset>& Assets() const { return mAssets; }

 private:
  // Names must match exactly, case included. A format that a catalog is to use needs a line here
  // first.
  static moxmediatypes::PixelFormat FormatNamed(const std::string& name) {
    namespace mt = moxmediatypes;
    if (name == "BGRA") return Kw::kPixelFormat_BGRA_4444_8u;
    if (name == "BGRX") return mt::kPixelFormat_BGRX_4444_8u;
    if (name == "VUYA") return mt::kPixelFormat_VUYA_4444_8u;
    if (name == "UYVY") return mt::kPixelFormat_UYVY_422_8u;
    if (name == "YV12") return mt::kPixelFormat_YUV420P_V12_8u;
    throw std::runtime_error("catalog: unknown pixel format " + name);
  }

  // Takes the starting asset by value and overwrites only what the JSON names, so the caller's
  // default stays unchanged.
  static CatalogAsset ReadAsset(const moxcore::serialization::VariantPtr& v, CatalogAsset a) {
    namespace ser = moxcore::serialization;
    if (!v || !ser::IsObject(*v)) throw std::runtime_error("catalog: an asset is not an object");
    // Gives null for a missing member and also when the parent is null or no object, so the
    // readers below can ask without checking first.
    auto member = [](const ser::VariantPtr& o, const char* key) {
      return o && ser::IsObject(*o) ? ser::GetVariantInObject(o, key) : ser::VariantPtr();
    };
    auto text = [&](const ser::VariantPtr& o, const char* key, std::string& out) {
      if (auto m = member(o, key)) {
        if (m->type() != typeid(std::string))
          throw std::runtime_error(std::string("catalog: \"") + key + "\" is not a text");
        out = boost::any_cast<std::string>(*m);
      }
    };
    auto number = [&](const ser::VariantPtr& o, const char* key, auto& out) {
      if (auto m = member(o, key)) {
        double d;
        if (m->type() == typeid(double))
          d = boost::any_cast<double>(*m);
        else if (m->type() == typeid(int64_t) || m->type() == typeid(uint64_t))
          d = double(ser::GetInt64(*m));
        else
          throw std::runtime_error(std::string("catalog: \"") + key + "\" is not a number");
        // The type of out is a reference, hence the decay before the cast. For whole-number
        // members a fraction is cut off: a gopSize of 15.7 becomes 15.
        out = static_cast<std::decay_t<decltype(out)>>(d);
      }
    };
    text(v, "name", a.name);
    text(v, "production", a.production);
    text(v, "version", a.version);
    text(v, "asset", a.asset);
    text(v, "locatorID", a.locatorID);
    number(v, "group", a.group);
    if (auto video = member(v, "video")) {
      number(video, "width", a.width);
      number(video, "height", a.height);
      if (auto rate = member(video, "frameRate"); rate && ser::IsArray(*rate)) {
        const auto& pair = ser::AsArray(*rate);
        if (pair.size() != 2) throw std::runtime_error("catalog: \"frameRate\" is not [num, den]");
        a.rateNumerator = ser::GetInt64(*pair[0]);
        a.rateDenominator = ser::GetInt64(*pair[1]);
      } else if (rate) {
        double fps = 0;
        number(video, "frameRate", fps);
        // Keeps three decimals: 29.97 becomes 29970/1000, which is close to 30000/1001 but not
        // equal, so the exact rate needs the pair form. A number below 0.0005 rounds to 0 and is
        // refused by the check at the end.
        a.rateNumerator = std::llround(fps * 1000);
        a.rateDenominator = 1000;
      }
      number(video, "duration", a.durationSeconds);
      number(video, "gopSize", a.gopSize);
      // Starts from the inherited codec, so a "video" object without "codec" keeps it and passes
      // the check.
      std::string codec = a.uncompressed ? "uncompressed" : "DCTx";
      text(video, "codec", codec);
      if (codec != "DCTx" && codec != "uncompressed")
        throw std::runtime_error("catalog: unknown codec " + codec);
      a.uncompressed = codec == "uncompressed";
      number(video, "quality", a.dctQuality);
    }
    if (auto audio = member(v, "audio")) {
      number(audio, "sampleRate", a.audioSampleRate);
      number(audio, "channels", a.audioChannels);
      number(audio, "duration", a.audioDurationSeconds);
      text(audio, "codec", a.audioCodec);
      if (a.audioCodec != "PCMx" && a.audioCodec != "MP3x")
        throw std::runtime_error("catalog: unknown audio codec " + a.audioCodec);
    }
    if (auto pre = member(v, "preflight")) {
      number(pre, "mediaOnlineStatus", a.mediaOnlineStatus);
      if (auto formats = member(pre, "pixelFormats")) {
        // A given list replaces the inherited formats and does not add to them, so an empty list
        // leaves the asset with none.
        a.pixelFormats.clear();
        for (const auto& f : ser::AsArray(*formats))
          a.pixelFormats.push_back(FormatNamed(boost::any_cast<std::string>(*f)));
      }
      text(pre, "origReel", a.origReel);
      text(pre, "logComment", a.logComment);
    }
    // Runs after all members are merged, so it also covers inherited values, and it is what keeps
    // TicksPerFrame and GOPCount from dividing by zero. The negated comparison refuses a NaN
    // duration too, which a test for <= 0 would let through.
    if (a.width <= 0 || a.height <= 0 || a.rateNumerator <= 0 || a.rateDenominator <= 0 ||
        a.gopSize <= 0 || !(a.durationSeconds > 0))
      throw std::runtime_error("catalog: asset " + a.name + " has a size, rate, GOP or length" +
                               " that is not positive");
    return a;
  }

  CatalogAsset mDefault;
  std::vector<CatalogAsset> mAssets;
};

// The catalog in the source tree, for tests and tools built with its path.
inline std::string CatalogPath() {
#ifdef ZEL_SOURCE_DIR
  return std::string(ZEL_SOURCE_DIR) + "/tests/peers/catalog/assets.json";
#else
  // A relative path, found only when the working directory is the top of the source tree.
  return "tests/peers/catalog/assets.json";
#endif
}

}  // namespace zeltest
