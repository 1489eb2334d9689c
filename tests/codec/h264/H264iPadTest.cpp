/*
 * Tests the encoder mode that puts an MP4 file behind the 36-byte payload header. TopLevelBoxes
 * walks the boxes by hand to learn their order, while Inspect opens the same bytes from memory
 * with libavformat, through Read and Seek, and collects codec, frame count and duration. Other
 * tests provoke failures: a refused resolution, a buffer without room for the MP4 overhead, and
 * MP4Mux called directly with too little capacity.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "H264TestSupport.h"
#include "codec/h264/MainConceptH264Codec.h"

extern "C" {
#include <libavformat/avformat.h>
}

using MainConceptH264Codec::Codec;
using namespace h264test;

namespace {

// A box starts with a big-endian 32-bit length, which includes its own 8 header bytes, and a
// four-character type. A 32-byte box at 0 puts the next one at 32; nested boxes are not entered.
std::vector<std::string> TopLevelBoxes(const uint8_t* p, size_t size) {
  std::vector<std::string> boxes;
  size_t pos = 0;
  while (pos + 8 <= size) {
    uint64_t len = (uint64_t(p[pos]) << 24) | (p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3];
    boxes.emplace_back(reinterpret_cast<const char*>(p + pos + 4), 4);
    // Length 1 announces a 64-bit length after the type.
    if (len == 1 && pos + 16 <= size) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[pos + 8 + i];
    }
    // A length below 8 would stall the walk or land inside the same header. The type is already
    // recorded, so a last box of length 0, which runs to the end of the file, is still listed.
    if (len < 8) break;
    pos += len;
  }
  return boxes;
}

struct Reader {
  const uint8_t* data;
  size_t size, pos = 0;
};

int Read(void* opaque, uint8_t* buf, int n) {
  auto* r = static_cast<Reader*>(opaque);
  size_t left = r->size - r->pos;
  if (left == 0) return AVERROR_EOF;
  size_t k = std::min<size_t>(left, n);
  std::memcpy(buf, r->data + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

int64_t Seek(void* opaque, int64_t off, int whence) {
  auto* r = static_cast<Reader*>(opaque);
  // A size query must not move the position. The masks below strip other flag bits from whence.
  if (whence & AVSEEK_SIZE) return static_cast<int64_t>(r->size);
  int64_t base = (whence & 3) == SEEK_CUR ? r->pos : (whence & 3) == SEEK_END ? r->size : 0;
  r->pos = static_cast<size_t>(base + off);
  return static_cast<int64_t>(r->pos);
}

struct Mp4Facts {
  bool opened = false;
  unsigned streams = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int64_t frames = 0;
  double seconds = 0;
};

Mp4Facts Inspect(const uint8_t* data, size_t size) {
  Mp4Facts f;
  // io keeps the address of reader, which must therefore outlive it.
  Reader reader{data, size};
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &reader, Read, nullptr, Seek);
  AVFormatContext* fc = avformat_alloc_context();
  fc->pb = io;
  // On failure avformat_open_input frees fc itself, so closing belongs to the success path.
  if (avformat_open_input(&fc, nullptr, nullptr, nullptr) == 0) {
    f.opened = avformat_find_stream_info(fc, nullptr) >= 0;
    f.streams = fc->nb_streams;
    if (fc->nb_streams) {
      AVStream* st = fc->streams[0];
      f.codec = st->codecpar->codec_id;
      f.frames = st->nb_frames;
      f.seconds = st->duration * av_q2d(st->time_base);
    }
    avformat_close_input(&fc);
  }
  // libavformat may have replaced the buffer, so the one io holds now is freed instead of the
  // first pointer. Closing fc leaves a caller-supplied pb alone.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return f;
}

std::vector<Frame420> Frames(uint32_t w, uint32_t h, int n) {
  std::vector<Frame420> frames;
  for (int i = 0; i < n; ++i) frames.push_back(MakeTestFrame(w, h, i));
  return frames;
}

TEST(H264iPad, GivesAnIndexFirstMP4) {
  H264EncoderSettings s = MakeSettings(1280, 720, 30, 15, 5000000, 0, 1);
  EncodeResult e = Encode(s, Frames(1280, 720, 15), false);
  ASSERT_EQ(e.start, 0);
  ASSERT_GT(e.size, 36u);
  uint32_t payloadSize;
  std::memcpy(&payloadSize, e.payload.data() + 8, 4);
  EXPECT_EQ(payloadSize + 36, e.size);
  const uint8_t* mp4 = e.payload.data() + 36;

  std::vector<std::string> boxes = TopLevelBoxes(mp4, payloadSize);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  // With the index ahead of the media data, playback can start before the whole file has arrived.
  EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
  EXPECT_EQ(boxes.front(), "ftyp");

  Mp4Facts facts = Inspect(mp4, payloadSize);
  ASSERT_TRUE(facts.opened);
  EXPECT_EQ(facts.streams, 1u);
  EXPECT_EQ(facts.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(facts.frames, 15);
  EXPECT_NEAR(facts.seconds, 15.0 / 30.0, 1e-6);

  TraceCapture traces;
  Codec decoder;
  EXPECT_EQ(decoder.DecodeStart(e.payload.data(), e.size), H264Payload::kResultContainer);
  EXPECT_TRUE(traces.Contains("Codec::DecodeStart() Unsupported container type 1"));
}

TEST(H264iPad, RefusesWhatItCannotHold) {
  TraceCapture traces;
  {
    // ValidateEncoderSettings leaves 1024x768 unchanged in this mode; the refusal comes from
    // EncodeStart.
    H264EncoderSettings s = MakeSettings(1024, 768, 30, 15, 5000000, 0, 1);
    std::vector<uint8_t> out(100000);
    Codec codec;
    EXPECT_EQ(codec.EncodeStart(out.data(), static_cast<uint32_t>(out.size()), &s),
              H264Payload::kResultResolution);
    EXPECT_TRUE(traces.Contains("Codec::EncodeStart() Invalid resolution 1024x768"));
  }
  // Room for the stream but not for the stream plus the MP4 reserve.
  H264EncoderSettings s = MakeSettings(640, 360, 30, 15, 5000000, 0, 1);
  EncodeResult roomy = Encode(s, Frames(640, 360, 15), false);
  ASSERT_GT(roomy.size, 36u);
  // The finished payload would fit, but not the reserve on top of the stream. The frames still
  // encode, so start is 0 and the shortage shows as size 0 from EncodeFinish.
  EncodeResult tight = Encode(s, Frames(640, 360, 15), false, roomy.size + 100);
  EXPECT_EQ(tight.start, 0);
  EXPECT_EQ(tight.size, 0u);
}

TEST(H264iPad, MuxerOverflowFails) {
  H264EncoderSettings s = MakeSettings(320, 192, 30, 5, 0, 70);
  EncodeResult e = Encode(s, Frames(320, 192, 5), false);
  ASSERT_GT(e.size, 36u);
  std::vector<uint8_t> out(e.size + 8192);
  // The capacity is in and out: room on entry, bytes written on success. out is larger than 200,
  // so the stated limit alone causes the failure.
  uint32_t capacity = 200;
  TraceCapture traces;
  EXPECT_EQ(Codec::MP4Mux(e.payload.data() + 36, e.size - 36, out.data(), &capacity),
            Olm::kResultFailure);
  EXPECT_TRUE(traces.Contains("Codec::MP4Mux() g_mp4MuxDone() Failed! "));
  capacity = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Codec::MP4Mux(e.payload.data() + 36, e.size - 36, out.data(), &capacity), 0);
  EXPECT_EQ(Inspect(out.data(), capacity).frames, 5);
}

}  // namespace
