// export-frame: compresses a frame through the JPEG or the JPEG XR frame codec
// and writes the standard image data into a folder, so any viewer can open it.
//   export-frame --codec jpeg|jxr [--size WxH] [--pattern P] [--raw BGRA-FILE]
//                [--quality Q] --out FOLDER
// The JPEG file is the frame codec's raw stream; the JPEG XR file is the
// container behind the payload headers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/TestFrames.h"
#include "codec/ZelCodec.h"

namespace {

// Turns one BGRA frame, drawn from a pattern or read from a raw file, into a standard image file.
// main collects the options in a map, makes the frame, has the chosen codec compress it into a
// buffer sized from the frame, and locates the image data inside the result. For JPEG the codec
// points out the raw stream; for JPEG XR main steps over the payload headers itself. Failures in
// main go through Fail, whose 2 becomes the exit code.
int Fail(const std::string& why) {
  std::fprintf(stderr, "export-frame: %s\n", why.c_str());
  return 2;
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// the bytes 10 00 01 00 give 0x00010010.
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool ParsePattern(const std::string& s, zeltest::Pattern* p) {
  static const std::map<std::string, zeltest::Pattern> m = {
      {"flat", zeltest::Pattern::Flat},   {"gradient", zeltest::Pattern::Gradient},
      {"noise", zeltest::Pattern::Noise}, {"zoneplate", zeltest::Pattern::ZonePlate},
      {"comb", zeltest::Pattern::Comb},   {"bars", zeltest::Pattern::Bars}};
  auto it = m.find(s);
  if (it == m.end()) return false;
  *p = it->second;
  return true;
}

// A BGRA frame from a tightly packed raw file (4 bytes a pixel, top row first).
Olm::InterfaceRef<Kw::IVideoFrame> RawFrame(const std::string& path, uint32_t w, uint32_t h) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  // A file that cannot be opened leaves raw empty, so this test normally catches it along with a
  // wrong --size. 1920x1080 needs exactly 8294400 bytes; the size_t cast keeps the product from
  // wrapping at 32 bits.
  if (raw.size() != size_t(w) * h * 4) return {};
  if (Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, w, h, {1, 1}, false, false) < 0)
    return {};
  auto mem = zeltest::Memory(frame);
  // The frame's rowBytes may differ from w * 4, so each row is placed by its own offset.
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(mem.pixels + ptrdiff_t(y) * mem.rowBytes, raw.data() + size_t(y) * w * 4,
                size_t(w) * 4);
  return frame;
}

}  // namespace

const char kUsage[] =
    "usage: export-frame [--codec jpeg|jxr] [--size WxH] [--pattern P | --raw BGRA-FILE]\n"
    "                    [--quality Q] --out FOLDER\n"
    "  --codec    jpeg (default) writes FOLDER/frame.jpg, jxr writes FOLDER/frame.jxr\n"
    "  --size     frame size, default 1920x1080\n"
    "  --pattern  flat, gradient, noise, zoneplate, comb or bars (default bars)\n"
    "  --raw      a tightly packed BGRA file of width x height x 4 bytes instead of a pattern\n"
    "  --quality  compression quality, default 90\n"
    "  --out      the folder to write into; it is created (with its parents) when missing\n";

int main(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Options come as name and value pairs, so with the program name argc is odd: --out DIR gives 3.
  // An even count means the last name has no value.
  if (argc % 2 == 0) return Fail(std::string("missing a value after ") + argv[argc - 1]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return Fail(std::string("unexpected ") + argv[i]);
    // Keys lose their two dashes, and a repeated option keeps its last value.
    o[argv[i] + 2] = argv[i + 1];
  }
  const std::string codecName = o.count("codec") ? o["codec"] : "jpeg";
  if (!o.count("out")) return Fail("--out FOLDER");
  unsigned w = 1920, h = 1080;
  if (o.count("size") && std::sscanf(o["size"].c_str(), "%ux%u", &w, &h) != 2)
    return Fail("--size WxH");
  const unsigned quality = o.count("quality") ? unsigned(std::atoi(o["quality"].c_str())) : 90;

  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  if (o.count("raw")) {
    frame = RawFrame(o["raw"], w, h);
    if (!frame) return Fail("the raw file must hold width x height x 4 BGRA bytes");
  } else {
    zeltest::Pattern pattern = zeltest::Pattern::Bars;
    if (o.count("pattern") && !ParsePattern(o["pattern"], &pattern))
      return Fail("unknown --pattern");
    if (Jd::CreateVideoFrame(&frame, Kw::kPixelFormat_BGRA_4444_8u, w, h, {1, 1}, false, false) < 0)
      return Fail("cannot make a frame of that size");
    zeltest::FillPattern(frame, pattern);
  }

  Olm::InterfaceRef<ZelCodec::IZelVideoFrameCodec> codec;
  // An unknown name matches neither line and leaves codec null, which the test below reports.
  if (codecName == "jpeg") codec = ZelCodec::CreateVideoFrameCodec_JPEG();
  if (codecName == "jxr") codec = ZelCodec::CreateVideoFrameCodec_JXR();
  if (!codec) return Fail("--codec jpeg or jxr");

  // The uncompressed size plus 64 KiB of headroom: 1920x1080 gives 8294400 + 65536 = 8359936
  // bytes. size goes in as this capacity and comes back as the length used.
  std::vector<uint8_t> out(size_t(w) * h * 4 + 65536);
  uint32_t size = uint32_t(out.size());
  const ZelCodec::VideoFrameCompressionSettings s{0, quality, 0, w, h};
  const Olm::Result r = codec->CompressVideoFrame(frame, out.data(), &size, &s);
  if (r < 0) return Fail("compression failed");

  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  std::string name;
  if (codecName == "jpeg") {
    uint8_t* raw = out.data();
    uint32_t rawSize = size;
    // The payload's address and length go in through the same variables that bring back the
    // stream's. out must outlive the write below, as data may point into it.
    if (codec->GetRawStream(&raw, &rawSize) < 0) return Fail("no raw stream");
    data = raw;
    bytes = rawSize;
    name = "frame.jpg";
  } else {
    // Frame header (96 bytes), then the 20-byte stream header whose total size counts itself.
    constexpr uint32_t kFrameHeader = 96, kStreamHeader = 20;
    if (size < kFrameHeader + kStreamHeader) return Fail("payload too short");
    // The total stands at byte 8 of the stream header, so at offset 104 of the payload. The length
    // test above keeps this read in bounds and the next subtraction from wrapping. A total of 1020
    // yields 1000 image bytes from offset 116.
    const uint32_t total = LE32(out.data() + kFrameHeader + 8);
    if (total < kStreamHeader || total > size - kFrameHeader) return Fail("payload size disagrees");
    data = out.data() + kFrameHeader + kStreamHeader;
    bytes = total - kStreamHeader;
    name = "frame.jxr";
  }
  std::error_code made;
  // True only when a folder was made, so an existing one prints nothing. A folder that could not
  // be made shows up as a failed write below.
  if (std::filesystem::create_directories(o["out"], made))
    std::printf("created folder %s\n", o["out"].c_str());
  const std::filesystem::path path = std::filesystem::path(o["out"]) / name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), bytes);
  if (!f) return Fail("cannot write " + path.string());
  std::printf("%s: %u bytes (%ux%u, quality %u)\n", path.c_str(), bytes, w, h, quality);
  return 0;
}
