// encode-gop: encodes one GOP of generated frames with the codec the choosing
// factory gives, writes the payload and its raw H.264 stream (in iPad mode the
// MP4 file) into a folder, decodes what it wrote and prints the PSNR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "../tests/support/TestFrames.h"
#include "codec/ZelCodec.h"
#include "codec/nvenc/NVidiaH264Service.h"

namespace mt = moxmediatypes;

namespace {

// Runs one GOP through a full round trip. main puts the options into one GOPSettings, which feeds
// the factory, CompressStart, the source frames and the final report. The payload lives in a
// buffer that main owns, and the calls must run in the order start, frames, finish, raw stream. In
// normal mode that buffer goes straight to a second codec object; in iPad mode the written MP4
// file is read back through libavformat. Both routes end in ReportPSNR. The exit code is 0 for
// success, 1 for a failed step and 2 for wrong usage.
constexpr int kFrames = 15;

// Asked afresh at each print, so the lines before and after CompressStart show whether the state
// moved.
uint32_t ServiceState() { return NVidiaH264Codec::Service::Instance().GetState(); }

// The name of the class behind a codec, empty when there is none.
std::string EngineOf(const Olm::InterfaceRef<ZelCodec::IZelVideoGOPCodec>& codec) {
  ZelCodec::CodecInfo info{};
  // A failing GetCodecInfo gives the same empty name as a null codec, so main needs only one check
  // before it uses the codec.
  if (!codec || codec->GetCodecInfo(&info) != 0) return {};
  return info.name;
}

bool Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

// The single %d is filled with kFrames in two places, Usage and main's help branch; a change to
// the conversions must be matched in both.
constexpr const char* kUsage =
    "usage: encode-gop OUT_FOLDER [--size WxH] [--ipad] [--bitrate N] [--start-service]\n"
    "\n"
    "Encodes %d generated 4:2:0 frames (1920x1080 unless --size) as one GOP with the codec\n"
    "the GOP codec factory chooses (ZelVideoGOPCodec_nvH264 when the hardware service has\n"
    "started, else ZelVideoGOPCodec_mcH264), writes OUT_FOLDER/gop.payload and\n"
    "OUT_FOLDER/gop.h264, decodes the payload with the client's GOP decoder and prints\n"
    "the PSNR. OUT_FOLDER and its missing parents are created (and said so).\n"
    "\n"
    "  --size WxH        frame size\n"
    "  --ipad            iPad mode: the payload holds an MP4 file, written as gop.mp4; the\n"
    "                    GOP decoder refuses that form, so the MP4 file is decoded instead\n"
    "  --bitrate N       bits per second (default 8000000)\n"
    "  --start-service   start the hardware encoding service first\n"
    "  --help            this text\n";

int Usage() {
  std::fprintf(stderr, kUsage, kFrames);
  return 2;
}

// The tightly packed samples of every picture of an MP4 file, plane after
// plane as the library's planar frames hold them.
bool DecodeMP4(const std::string& path, std::vector<std::vector<uint8_t>>* pictures,
               uint32_t* width, uint32_t* height) {
  AVFormatContext* format = nullptr;
  // The one early return: nothing else is allocated yet, and avformat_open_input leaves no context
  // behind on failure. Later failures only clear ok and run on to the frees at the end.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  const AVCodec* decoder = nullptr;
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  const int stream = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0) : -1;
  // The chain stops at the first failure, so no step touches a context that was not made. packet
  // and frame are checked here too, before their first use.
  ok = stream >= 0 && (context = avcodec_alloc_context3(decoder)) != nullptr &&
       avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0 &&
       avcodec_open2(context, decoder, nullptr) == 0 && packet && frame;
  // One packet may give no picture or several, so this takes whatever is ready. The decoder's
  // request for more input also ends the loop, without clearing ok.
  auto drain = [&] {
    while (ok && avcodec_receive_frame(context, frame) == 0) {
      // Both formats have the same 8-bit 4:2:0 layout and differ only in sample range, so the copy
      // below fits either.
      if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        ok = false;
        break;
      }
      *width = uint32_t(frame->width);
      *height = uint32_t(frame->height);
      std::vector<uint8_t> samples;
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up: a picture 1921 wide has 961 samples in a chroma row, and rounding
        // down would lose the last one.
        const int w = plane ? (frame->width + 1) / 2 : frame->width;
        const int h = plane ? (frame->height + 1) / 2 : frame->height;
        for (int y = 0; y < h; ++y) {
          // linesize can be larger than w because of alignment, so rows are copied one at a time
          // to leave the padding out.
          const uint8_t* row = frame->data[plane] + ptrdiff_t(y) * frame->linesize[plane];
          samples.insert(samples.end(), row, row + w);
        }
      }
      pictures->push_back(std::move(samples));
    }
  };
  while (ok && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream) ok = avcodec_send_packet(context, packet) == 0;
    av_packet_unref(packet);
    drain();
  }
  // The null packet marks the end of input, after which the decoder releases the pictures it still
  // holds for reordering. Without this step the count could fall short.
  if (ok && avcodec_send_packet(context, nullptr) == 0) drain();
  // Reached on success and failure alike; these free functions accept pointers that are still
  // null.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return ok;
}

// Returns the exit code. A wrong count is an error because pictures and sources are paired by
// index, while a different size only skips the PSNR.
int ReportPSNR(const std::vector<std::vector<uint8_t>>& decoded, uint32_t w, uint32_t h,
               const std::vector<Olm::InterfaceRef<Kw::IVideoFrame>>& sources,
               const ZelCodec::GOPSettings& s) {
  if (decoded.size() != sources.size()) {
    std::fprintf(stderr, "%zu pictures decoded of %zu encoded\n", decoded.size(), sources.size());
    return 1;
  }
  if (w != uint32_t(s.width) || h != uint32_t(s.height)) {
    // The iPad profile shrinks larger frames before encoding; nothing to compare with then.
    std::printf("decoded: %zu frames of %u x %u (the source frames were %d x %d: no PSNR)\n",
                decoded.size(), w, h, s.width, s.height);
    return 0;
  }
  // The reported figure is the mean of the per-picture dB values, not a PSNR over the pooled
  // error: pictures at 30 and 40 dB give 35.00.
  double total = 0;
  for (size_t i = 0; i < decoded.size(); ++i)
    total += zeltest::Psnr(decoded[i], zeltest::Samples(sources[i]));
  std::printf("decoded: %zu frames of %u x %u, PSNR %.2f dB\n", decoded.size(), w, h,
              decoded.empty() ? 0.0 : total / double(decoded.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(kUsage, kFrames);
      return 0;
    }
  // An option in the folder's place is a forgotten folder, not a folder to make.
  if (argc < 2 || argv[1][0] == '-') return Usage();
  // The service lets its sessions go while the process is whole, after every codec is released.
  struct ServiceShutdown {
    // This works by declaration order: locals are destroyed in reverse, so the struct must stay
    // declared before codec and decoder.
    ~ServiceShutdown() { ZelCodec::ShutdownService(); }
  } serviceShutdown;
  std::string folder = argv[1];
  // Fields not set below start at zero, so mode stays 0 unless --ipad makes it 1.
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
      // Both numbers must parse: 1280x720 gives 2, while 1280 alone gives 1 and ends in the usage
      // text. An option given last without its value falls through to Usage as well.
      if (std::sscanf(argv[++i], "%dx%d", &s.width, &s.height) != 2) return Usage();
    } else if (!std::strcmp(argv[i], "--bitrate") && i + 1 < argc) {
      s.bitRate = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  // Comes before the factory call, whose choice depends on the service. A failed start is only
  // printed, and the run goes on with the codec the factory then gives.
  if (startService) std::printf("service start: 0x%08X\n", uint32_t(ZelCodec::StartServiceW()));

  auto codec = ZelCodec::CreateVideoGOPCodec(&s);
  std::string engine = EngineOf(codec);
  if (engine.empty()) {
    std::fprintf(stderr, "no codec\n");
    return 1;
  }
  std::printf("engine: %s (service state %u)\n", engine.c_str(), ServiceState());

  // 16 << 20 is 16777216 bytes for the whole GOP. CompressStart receives this address, so the
  // vector must not be reallocated before CompressFinish.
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
    // The 1 stands for a missing codec, so the shared check below handles that case too.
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
    // Kept to the end, in encoding order, for ReportPSNR. At 1920x1080 a 4:2:0 frame takes 3110400
    // bytes, so the 15 frames need about 47 MB.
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
  // Tested first because create_directories also returns false for a folder that already exists,
  // which would look like a failure.
  if (!std::filesystem::is_directory(folder, ec)) {
    if (!std::filesystem::create_directories(folder, ec) || ec) {
      std::fprintf(stderr, "cannot create the folder %s: %s\n", folder.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::printf("created folder %s\n", std::filesystem::absolute(folder, ec).c_str());
  }
  bool ok = Write(folder + "/gop.payload", payload.data(), payload.size());

  uint8_t* stream = payload.data();
  uint32_t streamSize = size;
  // Both variables go in describing the payload and are then written from as the call leaves them.
  // Write stands before && ok so that this file is tried even when the payload file failed.
  if (codec->GetRawH264Stream(&stream, &streamSize) == 0)
    ok = Write(folder + (s.mode == 1 ? "/gop.mp4" : "/gop.h264"), stream, streamSize) && ok;
  if (!ok) {
    std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::printf("wrote %s/gop.payload and %s\n", folder.c_str(),
              s.mode == 1 ? "gop.mp4" : "gop.h264");
  if (s.mode == 1) {
    std::printf(
        "an iPad-mode payload is an MP4 file, which the GOP decoder refuses: "
        "decoding gop.mp4\n");
    std::vector<std::vector<uint8_t>> pictures;
    uint32_t w = 0, h = 0;
    if (!DecodeMP4(folder + "/gop.mp4", &pictures, &w, &h)) {
      std::fprintf(stderr, "cannot decode %s/gop.mp4\n", folder.c_str());
      return 1;
    }
    return ReportPSNR(pictures, w, h, sources, s);
  }

  // A separate software codec object decodes, whichever engine did the encoding.
  auto decoder = ZelCodec::CreateVideoGOPCodec_mcH264();
  uint32_t w = 0, h = 0, n = 0;
  if ((r = decoder->DecompressStart(payload.data(), size, &w, &h, &n)) != 0) {
    std::fprintf(stderr, "DecompressStart failed: 0x%08X\n", uint32_t(r));
    return 1;
  }
  // A size other than the requested one is an error here, unlike on the iPad route, where
  // ReportPSNR accepts it.
  if (n != sources.size() || w != uint32_t(s.width) || h != uint32_t(s.height)) {
    std::fprintf(stderr, "the payload describes %u frames of %u x %u\n", n, w, h);
    return 1;
  }
  std::vector<std::vector<uint8_t>> pictures;
  for (uint32_t i = 0; i < n; ++i) {
    Olm::InterfaceRef<Kw::IVideoFrame> f;
    if ((r = decoder->DecompressFrame(&f)) != 0) {
      std::fprintf(stderr, "DecompressFrame %u failed: 0x%08X\n", i, uint32_t(r));
      return 1;
    }
    pictures.push_back(zeltest::Samples(f));
  }
  decoder->DecompressFinish();
  return ReportPSNR(pictures, w, h, sources, s);
}
