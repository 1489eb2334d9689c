// zelframe: makes, compresses and decompresses single video frames.
//   zelframe encode --format F --size WxH [--pattern P] [--raw FILE] [--field N]
//                   [--word N] [--codec uncompressed] --out FILE
//   zelframe decode FILE [--pattern P]
// decode prints format, size, field type, frame word, a pixel hash and, with
// a pattern, the PSNR against it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/TestFrames.h"
#include "codec/ZelCodec.h"

namespace mt = moxmediatypes;
using zeltest::Pattern;

namespace {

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
  for (const auto& [name, fmt] : Formats())
    if (fmt == f) return name;
  return "unknown";
}

bool ParsePattern(const std::string& s, Pattern* p) {
  static const std::map<std::string, Pattern> m = {
      {"flat", Pattern::Flat},           {"gradient", Pattern::Gradient}, {"noise", Pattern::Noise},
      {"zoneplate", Pattern::ZonePlate}, {"comb", Pattern::Comb},         {"bars", Pattern::Bars}};
  auto it = m.find(s);
  if (it == m.end()) return false;
  *p = it->second;
  return true;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "zelframe: %s\n", why.c_str());
  return 2;
}

std::map<std::string, std::string> Options(int argc, char** argv, int from,
                                           std::vector<std::string>* positional) {
  std::map<std::string, std::string> o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc)
      o[a.substr(2)] = argv[++i];
    else
      positional->push_back(a);
  }
  return o;
}

Olm::InterfaceRef<Kw::IVideoFrame> PatternFrame(mt::PixelFormat f, uint32_t w, uint32_t h,
                                                Pattern p) {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  if (Jd::CreateVideoFrame(&frame, f, w, h, {1, 1}, false, false) < 0) return {};
  zeltest::FillPattern(frame, p);
  return frame;
}

int Encode(std::map<std::string, std::string> o) {
  if (!Formats().count(o["format"])) return Fail("unknown --format");
  const mt::PixelFormat fmt = Formats().at(o["format"]);
  unsigned w = 0, h = 0;
  if (std::sscanf(o["size"].c_str(), "%ux%u", &w, &h) != 2) return Fail("--size WxH");
  Pattern pattern = Pattern::Gradient;
  if (o.count("pattern") && !ParsePattern(o["pattern"], &pattern)) return Fail("unknown --pattern");
  auto frame = PatternFrame(fmt, w, h, pattern);
  if (!frame) return Fail("cannot make a frame of that format and size");
  if (o.count("raw")) {
    // A raw frame file: the samples tightly packed, plane after plane.
    std::ifstream in(o["raw"], std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (raw.size() != zeltest::Samples(frame).size()) return Fail("raw file size disagrees");
    // Rebuild through the frame image, whose planes are the tight samples at its end.
    uint32_t need = 0;
    Jd::GetRequiredSharedMemorySizeForVideoFrame(frame, &need);
    std::vector<uint8_t> image(need);
    Jd::CopyVideoFrameIntoSharedMemoryBuffer(frame, image.data(), need);
    std::memcpy(image.data() + (need - raw.size()), raw.data(), raw.size());
    Olm::InterfaceRef<Kw::IVideoFrame> rebuilt;
    if (Jd::CreateVideoFrameFromMemoryBuffer(image.data(), need, &rebuilt) < 0)
      return Fail("raw frame rejected");
    frame = rebuilt;
  }
  frame->SetFieldType(
      uint32_t(std::strtoul(o.count("field") ? o["field"].c_str() : "0", nullptr, 0)));
  frame->SetFrameWord(
      uint32_t(std::strtoul(o.count("word") ? o["word"].c_str() : "0", nullptr, 0)));
  const std::string codecName = o.count("codec") ? o["codec"] : "uncompressed";
  Olm::InterfaceRef<ZelCodec::IZelVideoFrameCodec> codec;
  if (codecName == "uncompressed") codec = ZelCodec::CreateVideoFrameCodec_Uncompressed();
  if (!codec) return Fail("unknown --codec");
  std::vector<uint8_t> out(size_t(Gx_PixelFormatSize(zeltest::Memory(frame).gxCode, w, h)) + 4096);
  uint32_t size = uint32_t(out.size());
  const ZelCodec::VideoFrameCompressionSettings s{0, 80, 0, w, h};
  Olm::Result r = codec->CompressVideoFrame(frame, out.data(), &size, &s);
  if (r < 0) return Fail("compression failed");
  if (!o.count("out")) return Fail("--out FILE");
  std::ofstream f(o["out"], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), size);
  return f ? 0 : Fail("cannot write the output");
}

int Decode(const std::string& path, std::map<std::string, std::string> o) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto codec = ZelCodec::CreateVideoFrameCodec(bytes.data(), int(bytes.size()));
  ZelCodec::CodecInfo info{};
  codec->GetCodecInfo(&info);
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  Olm::Result r = codec->DecompressVideoFrame(&frame, bytes.data(), uint32_t(bytes.size()), false);
  if (r < 0 || !frame) return Fail("decompression failed");
  const Kw::Rect b = frame->GetBounds();
  const std::vector<uint8_t> samples = zeltest::Samples(frame);
  std::printf("codec=%s\nformat=%s\nsize=%dx%d\nfield=%u\nword=%u\nhash=%016llx\n", info.name,
              FormatName(frame->GetPixelFormat()).c_str(), b.Width(), b.Height(),
              frame->GetFieldType(), frame->GetFrameWord(),
              static_cast<unsigned long long>(zeltest::PixelHash(samples)));
  Pattern p;
  if (o.count("pattern") && ParsePattern(o["pattern"], &p)) {
    auto ref = PatternFrame(frame->GetPixelFormat(), uint32_t(b.Width()), uint32_t(b.Height()), p);
    if (ref) std::printf("psnr=%.2f\n", zeltest::Psnr(zeltest::Samples(ref), samples));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: zelframe encode|decode ...");
  std::vector<std::string> positional;
  auto o = Options(argc, argv, 2, &positional);
  if (std::strcmp(argv[1], "encode") == 0) return Encode(o);
  if (std::strcmp(argv[1], "decode") == 0 && positional.size() == 1)
    return Decode(positional[0], o);
  return Fail("usage: zelframe encode|decode ...");
}
