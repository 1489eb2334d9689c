/*
 * Supplies the H.264 tests with trace capture, hand-made payloads and settings, synthetic pictures
 * and codec round trips. Frames go from MakeTestFrame through Encode to Decode, and PSNR or
 * SamePixels then compares the output with the source. DecodeRawWithLibavcodec judges a bare
 * stream without the tested decoder. The trace setup and the decoder's default thread count are
 * process-wide, so what one test sets can reach another.
 */
#include "H264TestSupport.h"

#include <cstring>

#include "moxcore/trace/Trace.h"

namespace h264test {

TraceCapture::TraceCapture(const std::string& spec) {
  moxcore::trace::Configure(spec);
  // The sink keeps this object's address, so the capture must stay in place while it is set. The
  // lock lets lines arrive from another thread while the test reads.
  moxcore::trace::SetSink([this](const std::string&, int, const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
  });
}

TraceCapture::~TraceCapture() {
  // The sink has to go before the members do, or its lambda would write to a dead object.
  moxcore::trace::SetSink({});
  moxcore::trace::Configure("");
}

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}

bool TraceCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const auto& l : mLines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

// The size in the header and the bytes present are independent: MakePayload(100, 99) gives 135
// bytes whose header promises 136.
std::vector<uint8_t> MakePayload(uint32_t payloadSize, uint32_t bytesAfterHeader) {
  std::vector<uint8_t> p(H264Payload::kHeaderSize + bytesAfterHeader, 0xAB);
  H264EncoderSettings s;
  s.width = 64;
  s.height = 48;
  s.gopSize = 15;
  s.parNumerator = 10;
  s.parDenominator = 11;
  s.fieldOrder = 2;
  s.pixelFlag1 = 1;
  s.pixelFlag3 = 1;
  H264Payload::WriteHeader(p.data(), s);
  // Comes after WriteHeader so that the chosen size is what ends up at byte 8.
  std::memcpy(p.data() + 8, &payloadSize, 4);
  return p;
}

H264EncoderSettings MakeSettings(int32_t width, int32_t height, int32_t frameRate, int32_t gopSize,
                                 int32_t bitRate, int32_t quality, uint32_t mode) {
  H264EncoderSettings s;
  s.width = width;
  s.height = height;
  s.frameRate = frameRate;
  s.gopSize = gopSize;
  s.bitRate = bitRate;
  s.quality = quality;
  s.mode = mode;
  // Mode 1 output is an MP4 file; this flag marks the payload as such, and DecodeStart refuses it.
  s.containerFlag = mode == 1 ? 1 : 0;
  return s;
}

}  // namespace h264test

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "codec/h264/MainConceptH264Codec.h"

namespace h264test {

// The padding is added in bytes to all three strides: width 320 with 48 gives 368 for luma and 208
// for chroma. Pixels start as 0xEE too. Width and height should be even, since halving them
// truncates.
Frame420::Frame420(uint32_t w, uint32_t h, uint32_t padding) : width(w), height(h) {
  strides[0] = w + padding;
  strides[1] = strides[2] = w / 2 + padding;
  planes[0].assign(static_cast<size_t>(strides[0]) * h, 0xEE);
  planes[1].assign(static_cast<size_t>(strides[1]) * (h / 2), 0xEE);
  planes[2].assign(static_cast<size_t>(strides[2]) * (h / 2), 0xEE);
}

uint8_t* const* Frame420::Pointers() {
  // Refilled on each call because a copied or moved frame carries over the old addresses. The
  // array belongs to the frame and is valid while the frame and its plane storage live.
  for (int i = 0; i < 3; ++i) mPointers[i] = planes[i].data();
  return mPointers;
}

Frame420 MakeTestFrame(uint32_t w, uint32_t h, int index, uint32_t padding) {
  Frame420 f(w, h, padding);
  // The disc moves by 2% of the width per frame, 25.6 pixels at 1280.
  const double cx = w * (0.3 + 0.02 * index), cy = h * 0.5, r = h * 0.2;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy < r * r;
      // The ramps reach at most 16 + 179 + 39 = 234. The disc adds 30 but ends above 0.7 of the
      // height, where the second ramp gives at most 27, so 252 is its top and the cast does not
      // wrap.
      int v = static_cast<int>(16 + (x * 180) / w + (y * 40) / h) + (inside ? 30 : 0);
      f.planes[0][y * f.strides[0] + x] = static_cast<uint8_t>(v);
    }
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      f.planes[1][y * f.strides[1] + x] = static_cast<uint8_t>(64 + (x * 128) / (w / 2));
      f.planes[2][y * f.strides[2] + x] = static_cast<uint8_t>(200 - (y * 120) / (h / 2));
    }
  return f;
}

std::vector<uint8_t> ToUYVY(const Frame420& f, uint32_t stride) {
  std::vector<uint8_t> out(static_cast<size_t>(stride) * f.height, 0);
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t k = 0; k < f.width / 2; ++k) {
      // A chroma row serves two picture rows: for k = 3 and y = 5 the bytes at 5 * stride + 12
      // take chroma column 3 of row 2 and luma columns 6 and 7. The stride must be at least twice
      // the width.
      uint8_t* p = &out[y * stride + 4 * k];
      p[0] = f.At(1, k, y / 2);
      p[1] = f.At(0, 2 * k, y);
      p[2] = f.At(2, k, y / 2);
      p[3] = f.At(0, 2 * k + 1, y);
    }
  return out;
}

double PSNR(const Frame420& a, const Frame420& b, int plane) {
  uint32_t w = plane ? a.width / 2 : a.width, h = plane ? a.height / 2 : a.height;
  double se = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double d = double(a.At(plane, x, y)) - double(b.At(plane, x, y));
      se += d * d;
    }
  double mse = se / (double(w) * h);
  // Identical planes would divide by zero; they get 99, which passes a floor test. A mean squared
  // error of 1 gives about 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Uses each frame's own stride, so padding is ignored. The size comes from a, and b must be at
// least as large.
bool SamePixels(const Frame420& a, const Frame420& b) {
  for (int p = 0; p < 3; ++p) {
    uint32_t w = p ? a.width / 2 : a.width, h = p ? a.height / 2 : a.height;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (a.At(p, x, y) != b.At(p, x, y)) return false;
  }
  return true;
}

// start holds the first error, from EncodeStart or from a frame, and size is then 0. A failure in
// EncodeFinish shows as start 0 with size 0. The payload keeps its full capacity, so callers trim
// it to size.
EncodeResult Encode(const H264EncoderSettings& s, const std::vector<Frame420>& frames, bool uyvy,
                    uint32_t capacity) {
  EncodeResult out;
  // Three bytes per pixel is twice the raw 4:2:0 size; five frames of 320x192 get 921,600 + 65,536
  // = 987,136 bytes.
  if (capacity == 0)
    capacity = static_cast<uint32_t>(frames.size() * s.width * s.height * 3 + 65536);
  out.payload.assign(capacity, 0);
  MainConceptH264Codec::Codec codec;
  out.start = codec.EncodeStart(out.payload.data(), capacity, &s);
  if (out.start != 0) return out;
  for (const Frame420& f : frames) {
    Olm::Result r;
    if (uyvy) {
      std::vector<uint8_t> packed = ToUYVY(f, f.width * 2 + 32);
      r = codec.EncodeFrameUYVY(packed.data(), f.width * 2 + 32);
    } else {
      // Pointers() is not const, hence the copy.
      Frame420 copy = f;
      r = codec.EncodeFrame420(copy.Pointers(), copy.strides);
    }
    if (r != 0) {
      out.start = r;
      return out;
    }
  }
  out.size = codec.EncodeFinish();
  return out;
}

std::vector<Frame420> Decode(const std::vector<uint8_t>& payload, uint32_t count,
                             Olm::Result* failure, uint32_t padding) {
  std::vector<Frame420> frames;
  if (failure) *failure = 0;
  MainConceptH264Codec::Codec codec;
  Olm::Result r = codec.DecodeStart(payload.data(), static_cast<uint32_t>(payload.size()));
  if (r != 0) {
    if (failure) *failure = r;
    return frames;
  }
  // The picture size is taken from the header because DecodeFrame420 refuses a different one.
  H264HeaderInfo info;
  MainConceptH264Codec::Codec::GetHeaderInfo(&info, payload.data(),
                                             static_cast<uint32_t>(payload.size()));
  for (uint32_t i = 0; i < count; ++i) {
    Frame420 f(info.width, info.height, padding);
    r = codec.DecodeFrame420(f.Pointers(), f.strides, info.width, info.height);
    if (r != 0) {
      if (failure) *failure = r;
      break;
    }
    frames.push_back(std::move(f));
  }
  codec.DecodeFinish();
  return frames;
}

std::string ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace h264test

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace h264test {

RawDecode DecodeRawWithLibavcodec(const uint8_t* stream, size_t size) {
  RawDecode out;
  // The parser reads past the end it is given: it gets a copy with zeroed padding.
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) std::memcpy(padded.data(), stream, size);
  const uint8_t* data = padded.data();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  auto drain = [&]() {
    // A packet may yield no picture or several; the loop ends when the decoder wants more input or
    // has reached the end.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++out.pictures;
      out.interlaced += frame->interlaced_frame ? 1 : 0;
      out.topFieldFirst += frame->top_field_first ? 1 : 0;
      out.width = frame->width;
      out.height = frame->height;
    }
  };
  size_t pos = 0;
  while (true) {
    uint8_t* p = nullptr;
    int n = 0;
    // The parser sees the end of a picture when the next one begins, so after the last byte it is
    // called with no data to release the final picture. The loop stops once such a call returns no
    // packet.
    const bool flushing = pos >= size;
    int len = av_parser_parse2(parser, ctx, &p, &n, pos < size ? data + pos : nullptr,
                               static_cast<int>(size - pos), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    pos += len;
    if (n > 0) {
      av_new_packet(pkt, n);
      // p may point into the parser's own buffer, which later calls reuse, so the packet gets a
      // copy.
      std::memcpy(pkt->data, p, n);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
    if (flushing && n == 0) break;
  }
  // A null packet starts draining, which brings out pictures held back for reordering; without it
  // the count could fall short.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace h264test

#include <dlfcn.h>

#include "olm/DirectoryRegistry.h"

namespace h264test {

void SetDecoderThreads(int threads) {
  if (MainConceptH264Codec::Codec::LoadDecoder() != 0) return;
  std::string path =
      Olm::DirectoryRegistry::FindDirectory("application").string() + "/libmc_dec_avc.so";
  // RTLD_NOLOAD gives a handle to the library already loaded and does not load another copy, so
  // the setting reaches the one in use. The handle adds a reference, which dlclose gives back.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return;
  auto set = reinterpret_cast<void (*)(int32_t)>(::dlsym(h, "mcDecoderSetDefaultThreads"));
  if (set) set(threads);
  ::dlclose(h);
}

}  // namespace h264test
