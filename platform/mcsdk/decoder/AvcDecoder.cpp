// The decoder library over libavcodec: bytes fed through the stream record go
// through the H.264 parser into the decoder; decoded pictures wait, one at a
// time, until the caller takes them through the frame request.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "mcsdk/McSdk.h"

namespace {

#if defined(__SANITIZE_THREAD__)
#define ZEL_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_RACE_DETECTOR 1
#endif
#endif

// 0: as many library threads as processors. Under the race detector each
// decode stays on its caller's thread instead: the library's frame threads
// hand pictures and buffers back through atomics of an uninstrumented
// library, so every picture freed after a threaded decode reads to the
// detector as a race, and a real race of ours on a picture, which shows the
// same frames, would be lost among them.
#ifdef ZEL_RACE_DETECTOR
std::atomic<int32_t> gDefaultThreads{1};
#else
std::atomic<int32_t> gDefaultThreads{0};
#endif
// Our encoders stay within 1920 x 1080; anything far larger is hostile.
constexpr int64_t kMaxPixels = 4096 * 4096;
// The most one copyBytes call takes: what it stages is copied once per call.
constexpr uint32_t kMaxStaged = 1u << 20;

struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVFrame* ready = nullptr;    // decoded, not yet taken
  AVFrame* current = nullptr;  // handed out: its planes stay valid until the next take
  bool hasReady = false;
  std::deque<AVPacket*> queue;
  // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end it
  // is given, so the caller's bytes are parsed from this copy with zeroed
  // padding, never in place: the caller's buffer may end at a page boundary.
  std::vector<uint8_t> staged;
  bool flushing = false;
  bool eofSent = false;
  bool drained = false;
};

Decoder* Dec(McStream* s) { return static_cast<Decoder*>(s->state); }

void ReceiveIfFree(Decoder* d) {
  if (d->hasReady || d->drained) return;
  int r = avcodec_receive_frame(d->ctx, d->ready);
  if (r == 0)
    d->hasReady = true;
  else if (r == AVERROR_EOF)
    d->drained = true;
}

// Moves queued packets into the decoder while it accepts them, then collects
// a picture if none is waiting.
void Pump(Decoder* d) {
  ReceiveIfFree(d);
  while (!d->queue.empty()) {
    int r = avcodec_send_packet(d->ctx, d->queue.front());
    if (r == AVERROR(EAGAIN)) {
      ReceiveIfFree(d);
      if (d->hasReady) break;
      // Neither input nor output possible: the packet cannot go anywhere.
    }
    // Accepted, or refused as damaged: either way it is done with.
    av_packet_free(&d->queue.front());
    d->queue.pop_front();
    ReceiveIfFree(d);
  }
  if (d->flushing && d->queue.empty() && !d->eofSent) {
    avcodec_send_packet(d->ctx, nullptr);
    d->eofSent = true;
  }
  ReceiveIfFree(d);
}

bool Enqueue(Decoder* d, const uint8_t* data, int size) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return false;
  if (av_new_packet(pkt, size) < 0) {
    av_packet_free(&pkt);
    return false;
  }
  std::memcpy(pkt->data, data, size);
  d->queue.push_back(pkt);
  return true;
}

uint32_t ParseInto(Decoder* d, const uint8_t* p, uint32_t n) {
  uint8_t* out = nullptr;
  int outSize = 0;
  int len = av_parser_parse2(d->parser, d->ctx, &out, &outSize, p, static_cast<int>(n),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (len < 0) return n;  // the parser refuses the bytes: drop them
  if (outSize > 0) Enqueue(d, out, outSize);
  return std::min(static_cast<uint32_t>(len), n);
}

uint32_t FreeSpace(McStream*) { return 0x10400; }
uint8_t* Request(McStream*, uint32_t) { return nullptr; }
uint32_t Confirm(McStream*, uint32_t) { return 0; }

// Feeds bytes and answers how many were taken; stops early while a picture
// waits. (null, 0) ends the input and then answers 1 while pictures remain.
uint32_t CopyBytes(McStream* s, const uint8_t* p, uint32_t n) {
  Decoder* d = Dec(s);
  if (p == nullptr || n == 0) {
    if (p == nullptr && !d->flushing) {
      d->flushing = true;
      uint8_t* out = nullptr;
      int outSize = 0;
      av_parser_parse2(d->parser, d->ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                       AV_NOPTS_VALUE, 0);
      if (outSize > 0) Enqueue(d, out, outSize);
    }
    Pump(d);
    return d->hasReady ? 1 : 0;
  }
  if (d->flushing) return 0;
  n = std::min(n, kMaxStaged);
  try {
    d->staged.resize(static_cast<size_t>(n) + AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memcpy(d->staged.data(), p, n);
  std::memset(d->staged.data() + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  const uint8_t* staged = d->staged.data();
  uint32_t taken = 0;
  while (true) {
    Pump(d);
    if (d->hasReady || taken >= n) break;
    uint32_t len = ParseInto(d, staged + taken, n - taken);
    if (len == 0 && d->queue.empty()) break;
    taken += len;
  }
  return taken;
}

uint32_t FillPictureInfo(Decoder* d, void* info, uint32_t size) {
  if (!d->hasReady || info == nullptr || size < sizeof(McPictureInfo)) return 1;
  const AVFrame* f = d->ready;
  McPictureInfo pi{};
  pi.width = static_cast<uint32_t>(f->width);
  pi.height = static_cast<uint32_t>(f->height);
  pi.parNumerator = static_cast<uint32_t>(f->sample_aspect_ratio.num);
  pi.parDenominator = static_cast<uint32_t>(f->sample_aspect_ratio.den);
  pi.frameRateNumerator = static_cast<uint32_t>(d->ctx->framerate.num);
  pi.frameRateDenominator = static_cast<uint32_t>(d->ctx->framerate.den);
  pi.interlaced = f->interlaced_frame ? 1 : 0;
  pi.topFieldFirst = f->top_field_first ? 1 : 0;
  pi.pictureType = f->pict_type == AV_PICTURE_TYPE_I   ? 1
                   : f->pict_type == AV_PICTURE_TYPE_B ? 3
                                                       : 2;
  pi.keyFrame = f->key_frame ? 1 : 0;
  std::memcpy(info, &pi, sizeof pi);
  return 0;
}

// Hands the waiting picture over in YV12 order; anything but 8-bit 4:2:0 is
// dropped with a failure.
uint32_t FillFrame(Decoder* d, void* info, uint32_t size) {
  if (!d->hasReady || info == nullptr || size < sizeof(McFrame)) return 1;
  av_frame_unref(d->current);
  av_frame_move_ref(d->current, d->ready);
  d->hasReady = false;
  const AVFrame* f = d->current;
  if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->linesize[0] < 0 ||
      f->linesize[1] < 0 || f->linesize[2] < 0) {
    av_frame_unref(d->current);
    return 1;
  }
  McFrame fr;
  std::memcpy(&fr, info, sizeof fr);
  fr.width = static_cast<uint32_t>(f->width);
  fr.height = static_cast<uint32_t>(f->height);
  fr.fourCC = kMcFourCC_YV12;
  fr.planes[0] = f->data[0];
  fr.planes[1] = f->data[2];
  fr.planes[2] = f->data[1];
  fr.strides[0] = static_cast<uint32_t>(f->linesize[0]);
  fr.strides[1] = static_cast<uint32_t>(f->linesize[2]);
  fr.strides[2] = static_cast<uint32_t>(f->linesize[1]);
  std::memcpy(info, &fr, sizeof fr);
  return 0;
}

uint32_t AuxInfo(McStream* s, uint32_t /*value*/, uint32_t id, void* info, uint32_t size) {
  Decoder* d = Dec(s);
  switch (id) {
    case kMcDecStatus:
      ReceiveIfFree(d);
      return d->hasReady ? static_cast<uint32_t>(kMcDecStatusPictureReady) : 0u;
    case kMcDecPictureInfo:
      return FillPictureInfo(d, info, size);
    case kMcDecFrame:
      return FillFrame(d, info, size);
    default:
      return 0;  // controls: accepted
  }
}

void Done(McStream*, int32_t) {}

void Destroy(McStream* s) {
  Decoder* d = Dec(s);
  for (AVPacket* p : d->queue) av_packet_free(&p);
  av_frame_free(&d->ready);
  av_frame_free(&d->current);
  av_parser_close(d->parser);
  avcodec_free_context(&d->ctx);
  delete d;
  delete s;
}

}  // namespace

extern "C" {

MC_API void mcDecoderSetDefaultThreads(int32_t threads) {
  gDefaultThreads = threads < 0 ? 0 : threads;
}

MC_API McStream* open_h264in_Video_stream_ex(McResourceCallback, int32_t, int32_t) {
  // The log level is process-wide: set once, not raced by every open.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  McStream* s = new (std::nothrow) McStream{};
  Decoder* d = new (std::nothrow) Decoder;
  if (s == nullptr || d == nullptr) {
    delete s;
    delete d;
    return nullptr;
  }
  d->ctx = avcodec_alloc_context3(codec);
  d->parser = av_parser_init(AV_CODEC_ID_H264);
  d->ready = av_frame_alloc();
  d->current = av_frame_alloc();
  bool ok = d->ctx && d->parser && d->ready && d->current;
  if (ok) {
    d->ctx->thread_count = gDefaultThreads.load();
    d->ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    d->ctx->max_pixels = kMaxPixels;
    ok = avcodec_open2(d->ctx, codec, nullptr) == 0;
  }
  s->state = d;
  if (!ok) {
    Destroy(s);
    return nullptr;
  }
  s->freeSpace = FreeSpace;
  s->request = Request;
  s->confirm = Confirm;
  s->copyBytes = CopyBytes;
  s->freeSpace2 = FreeSpace;
  s->auxInfo = AuxInfo;
  s->unused = nullptr;
  s->done = Done;
  s->destroy = Destroy;
  return s;
}

}  // extern "C"
