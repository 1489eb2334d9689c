// encode-gop: encodes one GOP of generated frames with the codec the choosing
// factory gives, writes the payload, its raw H.264 stream (and in iPad mode
// the MP4 file) into a folder, decodes the payload and prints the PSNR.
//   encode-gop OUT_FOLDER [--size WxH] [--ipad] [--bitrate N] [--start-service]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/TestFrames.h"
#include "codec/ZelCodec.h"
#include "codec/nvenc/NVidiaH264Service.h"

namespace mt = moxmediatypes;

namespace {

constexpr int kFrames = 15;

uint32_t ServiceState() { return NVidiaH264Codec::Service::Instance().GetState(); }

// The name of the class behind a codec, empty when there is none.
std::string EngineOf(const Olm::InterfaceRef<ZelCodec::IZelVideoGOPCodec>& codec) {
  ZelCodec::CodecInfo info{};
  if (!codec || codec->GetCodecInfo(&info) != 0) return {};
  return info.name;
}

bool Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

int Usage() {
  std::fprintf(stderr,
               "usage: encode-gop OUT_FOLDER [--size WxH] [--ipad] [--bitrate N] "
               "[--start-service]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The service lets its sessions go while the process is whole, after every codec is released.
  struct ServiceShutdown {
    ~ServiceShutdown() { ZelCodec::ShutdownService(); }
  } serviceShutdown;
  std::string folder = argv[1];
  ZelCodec::GOPSettings s{};
  s.frameRate = 30;
  s.gopSize = kFrames;
  s.bitRate = 8000000;
  s.quality = 80;
  s.width = 1920;
  s.height = 1080;
  s.pixelFormat = mt::kPixelFormat_YUV420P_V12_8u;
  s.pixelAspectRatio = mt::kPixelAspectRatio_Square;
  bool startService = false;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--ipad")) {
      s.mode = 1;
    } else if (!std::strcmp(argv[i], "--start-service")) {
      startService = true;
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &s.width, &s.height) != 2) return Usage();
    } else if (!std::strcmp(argv[i], "--bitrate") && i + 1 < argc) {
      s.bitRate = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (startService) std::printf("service start: 0x%08X\n", uint32_t(ZelCodec::StartServiceW()));

  auto codec = ZelCodec::CreateVideoGOPCodec(&s);
  std::string engine = EngineOf(codec);
  if (engine.empty()) {
    std::fprintf(stderr, "no codec\n");
    return 1;
  }
  std::printf("engine: %s (service state %u)\n", engine.c_str(), ServiceState());

  std::vector<uint8_t> payload(size_t(16) << 20);
  uint32_t device = 0;
  Olm::Result r = codec->CompressStart(payload.data(), uint32_t(payload.size()), &s, &device);
  std::printf("service state: %u\n", ServiceState());
  if (r != 0 && engine == "ZelVideoGOPCodec_nvH264") {
    // The first hardware encode found no usable hardware: the factory now falls back.
    std::printf("hardware start failed: 0x%08X\n", uint32_t(r));
    codec = ZelCodec::CreateVideoGOPCodec(&s);
    engine = EngineOf(codec);
    std::printf("engine: %s (service state %u)\n", engine.c_str(), ServiceState());
    r = codec ? codec->CompressStart(payload.data(), uint32_t(payload.size()), &s, &device) : 1;
  }
  if (r != 0) {
    std::fprintf(stderr, "CompressStart failed: 0x%08X\n", uint32_t(r));
    return 1;
  }
  std::vector<Olm::InterfaceRef<Kw::IVideoFrame>> sources;
  for (int i = 0; i < kFrames; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    if (Jd::CreateVideoFrame(&f, s.pixelFormat, uint32_t(s.width), uint32_t(s.height),
                             s.pixelAspectRatio, false, false) < 0) {
      std::fprintf(stderr, "no frame\n");
      return 1;
    }
    zeltest::FillPattern(f, zeltest::Pattern::ZonePlate, uint32_t(i + 1));
    sources.push_back(f);
    if ((r = codec->CompressFrame(f)) != 0) {
      std::fprintf(stderr, "CompressFrame %d failed: 0x%08X\n", i, uint32_t(r));
      return 1;
    }
  }
  uint32_t size = 0;
  if ((r = codec->CompressFinish(&size)) != 0) {
    std::fprintf(stderr, "CompressFinish failed: 0x%08X\n", uint32_t(r));
    return 1;
  }
  payload.resize(size);
  std::printf("payload: %u bytes\n", size);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  bool ok = Write(folder + "/gop.payload", payload.data(), payload.size());

  uint8_t* stream = payload.data();
  uint32_t streamSize = size;
  if (codec->GetRawH264Stream(&stream, &streamSize) == 0)
    ok = Write(folder + (s.mode == 1 ? "/gop.mp4" : "/gop.h264"), stream, streamSize) && ok;
  if (!ok) {
    std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::printf("wrote %s/gop.payload and %s\n", folder.c_str(),
              s.mode == 1 ? "gop.mp4" : "gop.h264");
  if (s.mode == 1) {
    std::printf("an iPad-mode payload is an MP4 file, which the GOP decoder refuses\n");
    return 0;
  }

  auto decoder = ZelCodec::CreateVideoGOPCodec_mcH264();
  uint32_t w = 0, h = 0, n = 0;
  if ((r = decoder->DecompressStart(payload.data(), size, &w, &h, &n)) != 0) {
    std::fprintf(stderr, "DecompressStart failed: 0x%08X\n", uint32_t(r));
    return 1;
  }
  double total = 0;
  if (n != sources.size() || w != uint32_t(s.width) || h != uint32_t(s.height)) {
    std::fprintf(stderr, "the payload describes %u frames of %u x %u\n", n, w, h);
    return 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    if ((r = decoder->DecompressFrame(&f)) != 0) {
      std::fprintf(stderr, "DecompressFrame %u failed: 0x%08X\n", i, uint32_t(r));
      return 1;
    }
    total += zeltest::Psnr(zeltest::Samples(f), zeltest::Samples(sources[i]));
  }
  decoder->DecompressFinish();
  std::printf("decoded: %u frames of %u x %u, PSNR %.2f dB\n", n, w, h, n ? total / n : 0.0);
  return 0;
}
