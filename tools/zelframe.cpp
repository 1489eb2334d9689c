// zelframe: makes, compresses and decompresses single video frames.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "../tests/support/TestFrames.h"
#include "codec/ZelCodec.h"

namespace mt = moxmediatypes;
using zeltest::Pattern;

namespace {

// Encodes one frame into a file or decodes such a file, as the subcommand in argv[1] says. Options
// sorts the remaining arguments into a map and a list of bare words, from which Encode and Decode
// take what they need. The name tables serve both parsing and the usage text, so a new entry
// appears in both. SetWorkers must run before the first codec is made, and hands the name of its
// temporary file back through the option map. Encode and Decode return the exit code, 0 or the 2
// from Fail.
const std::map<std::string, mt::PixelFormat>& Formats() {
  static const std::map<std::string, mt::PixelFormat> m = {
      {"VUYA", mt::kPixelFormat_VUYA_4444_8u},
      {"VUYA709", mt::kPixelFormat_VUYA_4444_8u_709},
      {"VUYX", mt::kPixelFormat_VUYX_4444_8u},
      {"VUYX709", mt::kPixelFormat_VUYX_4444_8u_709},
      {"UYVY", mt::kPixelFormat_UYVY_422_8u},
      {"UYVY709", mt::kPixelFormat_UYVY_422_8u_709},
      {"YUYV", mt::kPixelFormat_YUYV_422_8u},
      {"YUYV709", mt::kPixelFormat_YUYV_422_8u_709},
      {"P420V9", mt::kPixelFormat_YUV420P_V9_8u},
      {"P420V9F", mt::kPixelFormat_YUV420P_V9_8u_F},
      {"P420V9F709", mt::kPixelFormat_YUV420P_V9_8u_F709},
      {"P420V10", mt::kPixelFormat_YUV420P_V10_8u},
      {"P420V10F", mt::kPixelFormat_YUV420P_V10_8u_F},
      {"P420V10F709", mt::kPixelFormat_YUV420P_V10_8u_F709},
      {"P420V11", mt::kPixelFormat_YUV420P_V11_8u},
      {"P420V11F", mt::kPixelFormat_YUV420P_V11_8u_F},
      {"P420V11F709", mt::kPixelFormat_YUV420P_V11_8u_F709},
      {"P420V12", mt::kPixelFormat_YUV420P_V12_8u},
      {"P420V12F", mt::kPixelFormat_YUV420P_V12_8u_F},
      {"P420V12F709", mt::kPixelFormat_YUV420P_V12_8u_F709},
      {"BGRA", Kw::kPixelFormat_BGRA_4444_8u},
      {"BGRX", mt::kPixelFormat_BGRX_4444_8u},
  };
  return m;
}

std::string FormatName(mt::PixelFormat f) {
  // The map is keyed by name, so finding a name by value means walking it; the first match in name
  // order wins.
  for (const auto& [name, fmt] : Formats())
    if (fmt == f) return name;
  return "unknown";
}

const std::map<std::string, Pattern>& Patterns() {
  static const std::map<std::string, Pattern> m = {
      {"flat", Pattern::Flat},           {"gradient", Pattern::Gradient}, {"noise", Pattern::Noise},
      {"zoneplate", Pattern::ZonePlate}, {"comb", Pattern::Comb},         {"bars", Pattern::Bars}};
  return m;
}

bool ParsePattern(const std::string& s, Pattern* p) {
  auto it = Patterns().find(s);
  if (it == Patterns().end()) return false;
  *p = it->second;
  return true;
}

const char* const kCodecs[] = {"uncompressed", "dct"};

template <typename Names>
std::string NameList(const Names& names) {
  std::string out;
  for (const auto& n : names) {
    // Decided at compile time because neither branch compiles for both kinds of list: a map entry
    // does not convert to a string, and a C string has no first.
    if constexpr (std::is_convertible_v<decltype(n), std::string>)
      out += (out.empty() ? "" : ", ") + std::string(n);
    else
      out += (out.empty() ? "" : ", ") + n.first;
  }
  return out;
}

std::string Usage() {
  return "usage: zelframe encode --format F --size WxH [--pattern P] [--raw FILE] [--field N]\n"
         "                       [--word N] [--codec C] [--quality Q] [--flags N]\n"
         "                       [--limit BYTES] [--workers N] --out FILE\n"
         "       zelframe decode FILE [--pattern P] [--partial N] [--workers N]\n"
         "       zelframe --help\n"
         "\n"
         "encode makes a pattern frame (or reads --raw FILE, the samples tightly packed plane\n"
         "after plane) and writes it compressed to --out FILE (a path relative to the current\n"
         "folder unless absolute; its folder must exist). decode picks the codec from the\n"
         "buffer's tag and prints codec, format, size, field type, frame word, a pixel hash\n"
         "and, with --pattern, the PSNR against that pattern in the frame's source format.\n"
         "\n"
         "  --codec C       " +
         NameList(kCodecs) +
         " (default uncompressed)\n"
         "  --format F      " +
         NameList(Formats()) +
         "\n"
         "  --pattern P     " +
         NameList(Patterns()) +
         " (default gradient)\n"
         "  --quality Q     1 to 100 (default 80)\n"
         "  --flags N       compression flags: 1 keeps 4:2:2 and 4:4:4, 2 drops alpha\n"
         "  --limit BYTES   turns the encoder's size limit on\n"
         "  --field N, --word N   the frame's field type and frame word\n"
         "  --workers N     the DCT codec's worker count\n"
         "  --partial N     decode: feed the buffer in chunks of N bytes, as they would arrive\n"
         "decode reads every codec of the library's frame family: uncompressed, DCTx, JPEG and\n"
         "JPEG XR.\n";
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "zelframe: %s\n", why.c_str());
  return 2;
}

// Whatever follows an option is taken as its value, even another option: --raw --out x stores
// --out under raw and leaves x as a bare word. A repeated option keeps its last value. Parsing
// starts at from, which lets main skip the subcommand.
std::map<std::string, std::string> Options(int argc, char** argv, int from,
                                           std::vector<std::string>* positional) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value is kept empty, so its check names what it takes.
    if (a.rfind("--", 0) == 0)
      o[a.substr(2)] = i + 1 < argc ? argv[++i] : "";
    else
      positional->push_back(a);
  }
  return o;
}

Olm::InterfaceRef<Kw::IVideoFrame> PatternFrame(mt::PixelFormat f, uint32_t w, uint32_t h,
                                                Pattern p) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // The empty reference is the only sign of failure, so callers test the frame before using it.
  if (Jd::CreateVideoFrame(&frame, f, w, h, {1, 1}, false, false) < 0) return {};
  zeltest::FillPattern(frame, p);
  return frame;
}

// Worker counts reach the library through its settings file, read once at its first use.
bool SetWorkers(std::map<std::string, std::string>& o) {
  if (!o.count("workers")) return true;
  const long n = std::strtol(o["workers"].c_str(), nullptr, 10);
  // strtol gives 0 when there are no digits, so an empty or non-numeric value is refused here
  // together with 0 and negative counts.
  if (n < 1) return false;
  std::string entries;
  // The variable is about to name a new file, so the entries of a file it already names are copied
  // over first; otherwise they would be lost for this run. The added newline ends a last line that
  // lacks one.
  if (const char* old = std::getenv("ZELMEDIA_DEBUG_DB")) {
    std::ifstream in(old);
    entries.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    entries += "\n";
  }
  entries += "ZelCodec.DCTCodec.MaxThread=" + std::to_string(n) + "\n";
  char path[] = "/tmp/zelframe-settings-XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file, which is why path is a
  // writable array and not a string literal.
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, entries.data(), entries.size()) == ssize_t(entries.size());
  close(fd);
  // The final 1 overwrites a value already set. It changes only this process's environment and
  // that of its children.
  setenv("ZELMEDIA_DEBUG_DB", path, 1);
  // The library reads the file when the first codec is made; the caller unlinks it after.
  o["settings-file"] = path;
  return written;
}

// Base 0 accepts decimal, hexadecimal and octal: 0x10 is 16 and 010 is 8. The default applies only
// when the option is absent; a value without digits gives 0.
uint32_t Number(std::map<std::string, std::string>& o, const char* key, uint32_t otherwise) {
  return o.count(key) ? uint32_t(std::strtoul(o[key].c_str(), nullptr, 0)) : otherwise;
}

// The samples of a frame in another format, with the fourth byte cleared when
// it carries nothing (or alpha that was not coded), so that frames of
// different codes compare.
std::vector<uint8_t> SamplesAs(const Olm::InterfaceRef<Kw::IVideoFrame>& frame,
                               mt::PixelFormat format, bool withAlpha) {
  Olm::InterfaceRef<Kw::IVideoFrame> same = frame;
  // With equal formats, same still refers to the caller's frame and is only read. Otherwise a new
  // frame takes the converted copy, and an empty result means that the conversion failed.
  if (frame->GetPixelFormat() != format) {
    const Kw::Rect b = frame->GetBounds();
    if (Jd::CreateVideoFrame(&same, format, uint32_t(b.Width()), uint32_t(b.Height()), {1, 1},
                             false, false) < 0 ||
        Jd::VideoFrameManipulators::CopyFrame(frame, same, mt::RenderQuality(4)) < 0)
      return {};
  }
  std::vector<uint8_t> samples = zeltest::Samples(same);
  const uint32_t code = zeltest::Memory(same).gxCode;
  // Asks for the bytes of two pixels in one row: 8 means four bytes a pixel. A 4:2:2 format needs
  // 4 bytes for two pixels, so it is left alone, as are the planar ones, where every fourth byte
  // is an ordinary sample.
  if (!Gx_IsPlanar420(code) && Gx_PixelFormatSize(code, 2, 1) == 8 &&
      !(withAlpha && Gx_HasAlpha(code)))
    for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 0;
  return samples;
}

// o is a copy, so the keys that lookups and SetWorkers add do not reach main's map.
int Encode(std::map<std::string, std::string> o) {
  const std::string codecName = o.count("codec") ? o["codec"] : "uncompressed";
  if (std::find(std::begin(kCodecs), std::end(kCodecs), codecName) == std::end(kCodecs))
    return Fail("unknown --codec '" + codecName + "'; codecs: " + NameList(kCodecs));
  // A missing --format reads as an empty name and is refused here; a missing --size likewise fails
  // the scan below.
  if (!Formats().count(o["format"]))
    return Fail("unknown --format '" + o["format"] + "'; formats: " + NameList(Formats()));
  const mt::PixelFormat fmt = Formats().at(o["format"]);
  unsigned w = 0, h = 0;
  if (std::sscanf(o["size"].c_str(), "%ux%u", &w, &h) != 2) return Fail("--size WxH");
  Pattern pattern = Pattern::Gradient;
  if (o.count("pattern") && !ParsePattern(o["pattern"], &pattern))
    return Fail("unknown --pattern '" + o["pattern"] + "'; patterns: " + NameList(Patterns()));
  auto frame = PatternFrame(fmt, w, h, pattern);
  if (!frame) return Fail("cannot make a frame of that format and size");
  if (o.count("raw")) {
    // A raw frame file: the samples tightly packed, plane after plane.
    std::ifstream in(o["raw"], std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The pattern frame serves as a template: its sample count is the length the raw file must
    // have, and its pixels are then replaced.
    if (raw.size() != zeltest::Samples(frame).size()) return Fail("raw file size disagrees");
    // Rebuild through the frame image, whose planes are the tight samples at its end.
    uint32_t need = 0;
    // The first call only asks for the image's size, so the buffer can be made to fit before the
    // frame is copied into it.
    Jd::GetRequiredSharedMemorySizeForVideoFrame(frame, &need);
    std::vector<uint8_t> image(need);
    Jd::CopyVideoFrameIntoSharedMemoryBuffer(frame, image.data(), need);
    // The leading need - raw.size() bytes stay as the copy wrote them and still describe a frame
    // of this format and size; only the samples behind them change.
    std::memcpy(image.data() + (need - raw.size()), raw.data(), raw.size());
    Olm::InterfaceRef<Kw::IVideoFrame> rebuilt;
    if (Jd::CreateVideoFrameFromMemoryBuffer(image.data(), need, &rebuilt) < 0)
      return Fail("raw frame rejected");
    frame = rebuilt;
  }
  // Set only now because --raw may just have replaced the frame object.
  frame->SetFieldType(
      uint32_t(std::strtoul(o.count("field") ? o["field"].c_str() : "0", nullptr, 0)));
  frame->SetFrameWord(
      uint32_t(std::strtoul(o.count("word") ? o["word"].c_str() : "0", nullptr, 0)));
  if (!SetWorkers(o)) return Fail("--workers N, N at least 1");
  Olm::InterfaceRef<ZelCodec::IZelVideoFrameCodec> codec;
  if (codecName == "uncompressed") codec = ZelCodec::CreateVideoFrameCodec_Uncompressed();
  if (codecName == "dct") codec = ZelCodec::CreateVideoFrameCodec_DCT();
  // Unlinked before the null test, so the temporary file also goes away when no codec was made.
  if (o.count("settings-file")) unlink(o["settings-file"].c_str());
  if (!codec) return Fail("unknown --codec '" + codecName + "'; codecs: " + NameList(kCodecs));
  if (!o.count("out")) return Fail("--out FILE");
  // Room for the uncompressed frame, or a DCT stream at quality 100 of noise.
  const size_t raw = size_t(Gx_PixelFormatSize(zeltest::Memory(frame).gxCode, w, h));
  // Eight bytes a pixel is twice a BGRA frame, and max covers any format that needs more.
  // 1920x1080 gives 16588800 + 4096 = 16592896 bytes.
  std::vector<uint8_t> out(std::max(raw, size_t(w) * h * 8) + 4096);
  uint32_t size = uint32_t(out.size());
  // Flag bit 2 turns the byte limit on.
  const uint32_t flags = Number(o, "flags", 0) | (o.count("limit") ? 4u : 0u);
  const ZelCodec::VideoFrameCompressionSettings s{flags, Number(o, "quality", 80),
                                                  Number(o, "limit", 0), w, h};
  Olm::Result r = codec->CompressVideoFrame(frame, out.data(), &size, &s);
  if (r < 0) return Fail("compression failed");
  std::ofstream f(o["out"], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), size);
  // Closed before the test, so an error while flushing the last buffered bytes is reported too.
  f.close();
  if (!f) return Fail("cannot write " + o["out"]);
  std::error_code ec;
  std::printf("out=%s\nbytes=%u\n", std::filesystem::absolute(o["out"], ec).c_str(), size);
  return 0;
}

int Decode(const std::string& path, std::map<std::string, std::string> o) {
  // Has no value until ParsePattern succeeds; the PSNR part reads it only when --pattern was
  // given, which by then has parsed.
  Pattern p;
  if (o.count("pattern") && !ParsePattern(o["pattern"], &p))
    return Fail("unknown --pattern '" + o["pattern"] + "'; patterns: " + NameList(Patterns()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The format fields read below and the have - 96 of the partial route both rely on these 96
  // bytes being there.
  if (bytes.size() < 96) return Fail("not a frame: " + path);
  // The frame's own format, before the codec rewrites it with its output format.
  mt::PixelFormat source;
  // The two fields take up bytes 12 to 19 and are copied in the host's byte order.
  std::memcpy(&source.fourcc, &bytes[12], 4);
  std::memcpy(&source.properties, &bytes[16], 4);
  if (!SetWorkers(o)) return Fail("--workers N, N at least 1");
  auto codec = ZelCodec::CreateVideoFrameCodec(bytes.data(), int(bytes.size()));
  if (o.count("settings-file")) unlink(o["settings-file"].c_str());
  if (!codec) return Fail("no codec takes " + path);
  ZelCodec::CodecInfo info{};
  codec->GetCodecInfo(&info);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result r;
  // 0, which is also what a missing option gives, means the whole buffer in one call.
  const uint32_t chunk = Number(o, "partial", 0);
  if (chunk == 0) {
    r = codec->DecompressVideoFrame(&frame, bytes.data(), uint32_t(bytes.size()), false);
  } else {
    // The frame header and the stream header first, then chunk after chunk.
    uint32_t have = std::min<uint32_t>(uint32_t(bytes.size()), std::max<uint32_t>(chunk, 96 + 24));
    // have counts from the start of the buffer and is at least 120, or the whole file when that is
    // shorter.
    r = codec->DecompressVideoFrame(&frame, bytes.data(), have, true);
    while (r >= 0) {
      // The update takes the count without the 96-byte frame header. With --partial 50 and a
      // 300-byte file, have runs 120, 170, 220, 270, 300 and the calls get 24, 74, 124, 174, 204,
      // as long as the frame stays incomplete.
      r = codec->DecompressVideoFrameUpdate(have - 96);
      // Any other status, good or bad, ends the loop and is judged by the shared test below.
      if (r != ZelCodec::kWrapperStatus_FrameIncomplete) break;
      // With every byte handed over have cannot grow, so without this test the same call would
      // repeat forever.
      if (have == bytes.size()) return Fail("the frame stays incomplete");
      // Added as size_t, so a very large chunk cannot wrap before the sum is capped at the file's
      // length.
      have = uint32_t(std::min<size_t>(bytes.size(), size_t(have) + chunk));
    }
  }
  if (r < 0 || !frame) return Fail("decompression failed");
  const Kw::Rect b = frame->GetBounds();
  const std::vector<uint8_t> samples = zeltest::Samples(frame);
  // The hash covers the samples in the format the codec put out, so it compares only between runs
  // that decode to the same format.
  std::printf("codec=%s\nformat=%s\nsize=%dx%d\nfield=%u\nword=%u\nhash=%016llx\n", info.name,
              FormatName(frame->GetPixelFormat()).c_str(), b.Width(), b.Height(),
              frame->GetFieldType(), frame->GetFrameWord(),
              static_cast<unsigned long long>(zeltest::PixelHash(samples)));
  if (o.count("pattern")) {
    // Frame images (uncompressed) carry no compression header: their format is the frame's.
    if (std::memcmp(bytes.data(), "ZFIM", 4) == 0) source = frame->GetPixelFormat();
    // Drawn in the format the frame had before encoding, at the decoded size. If no such frame can
    // be made, only the psnr line is left out and the result is still 0.
    auto ref = PatternFrame(source, uint32_t(b.Width()), uint32_t(b.Height()), p);
    if (ref) {
      // Taken from the decoded frame and applied to both sides, so the fourth bytes are cleared in
      // both or kept in both. Alpha dropped in encoding therefore does not lower the PSNR.
      const bool alpha = Gx_HasAlpha(zeltest::Memory(frame).gxCode);
      std::printf("psnr=%.2f\n",
                  zeltest::Psnr(SamplesAs(ref, source, alpha), SamplesAs(frame, source, alpha)));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Looks through all arguments, so --help also works after a subcommand and before anything else
  // is checked.
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
  if (argc < 2) return Fail(Usage());
  std::vector<std::string> positional;
  auto o = Options(argc, argv, 2, &positional);
  if (std::strcmp(argv[1], "encode") == 0) return Encode(o);
  // decode needs exactly one bare word, its file. With none or several it falls through to the
  // usage text, as an unknown subcommand does.
  if (std::strcmp(argv[1], "decode") == 0 && positional.size() == 1)
    return Decode(positional[0], o);
  return Fail(Usage());
}
