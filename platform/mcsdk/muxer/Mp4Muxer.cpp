// The MP4 multiplexer library over libavformat: the whole H.264 input stream
// is remuxed as a stream copy into an MP4 file built in memory, index first,
// and handed to the output stream (or written to a file) when done.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "mcsdk/McSdk.h"

namespace {

constexpr int kIOBuffer = 65536;

// A byte file in memory that readers and the writer share.
struct MemFile {
  std::vector<uint8_t> bytes;
};

// Points to the MemFile rather than to its bytes, because a write can grow the vector and move
// them while another cursor is open. Each cursor keeps its own position.
struct MemCursor {
  MemFile* file;
  int64_t position = 0;
};

int ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<MemCursor*>(opaque);
  int64_t left = static_cast<int64_t>(c->file->bytes.size()) - c->position;
  // A seek may have left the position past the end, so left can be negative; that also reads as
  // end of file.
  if (left <= 0) return AVERROR_EOF;
  int n = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(buf, c->file->bytes.data() + c->position, n);
  c->position += n;
  return n;
}

int WritePacket(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<MemCursor*>(opaque);
  size_t end = static_cast<size_t>(c->position) + static_cast<size_t>(size);
  try {
    // Writes inside the existing bytes overwrite them; the vector grows only when the write ends
    // past its end. With 100 bytes held, 20 bytes at position 90 grow it to 110.
    if (end > c->file->bytes.size()) c->file->bytes.resize(end);
  } catch (const std::bad_alloc&) {
    // The caller is C code, so the exception is turned into an error code here.
    return AVERROR(ENOMEM);
  }
  std::memcpy(c->file->bytes.data() + c->position, buf, size);
  c->position = static_cast<int64_t>(end);
  return size;
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  auto* c = static_cast<MemCursor*>(opaque);
  int64_t size = static_cast<int64_t>(c->file->bytes.size());
  // A size query has to answer without moving the position.
  if (whence & AVSEEK_SIZE) return size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = c->position;
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  int64_t p = base + offset;
  if (p < 0) return AVERROR(EINVAL);
  c->position = p;
  return p;
}

// An AVIOContext owning its cursor.
AVIOContext* OpenIO(MemFile* file, bool write) {
  auto* cursor = new (std::nothrow) MemCursor{file};
  // libavformat may free or replace this buffer, so it has to come from av_malloc.
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIOBuffer));
  if (cursor == nullptr || buffer == nullptr) {
    delete cursor;
    av_free(buffer);
    return nullptr;
  }
  AVIOContext* io =
      avio_alloc_context(buffer, kIOBuffer, write ? 1 : 0, cursor, write ? nullptr : ReadPacket,
                         write ? WritePacket : nullptr, Seek);
  if (io == nullptr) {
    delete cursor;
    av_free(buffer);
    return nullptr;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  return io;
}

void CloseIO(AVIOContext** io) {
  if (*io == nullptr) return;
  // Flushing can still call WritePacket, so it comes before the cursor is deleted. The buffer is
  // freed through the context because libavformat may have swapped the original one, and
  // avio_context_free does not free it.
  avio_flush(*io);
  delete static_cast<MemCursor*>((*io)->opaque);
  av_freep(&(*io)->buffer);
  avio_context_free(io);
}

// The index-first pass reads the output back while rewriting it: hand it a
// reader over the same memory.
int IoOpen(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if (flags & AVIO_FLAG_WRITE) return AVERROR(EINVAL);
  *pb = OpenIO(static_cast<MemFile*>(s->opaque), false);
  return *pb ? 0 : AVERROR(ENOMEM);
}

// Contexts from IoOpen own a cursor, which the default close callback would not delete.
int IoClose2(AVFormatContext*, AVIOContext* pb) {
  CloseIO(&pb);
  return 0;
}

// State of one mux job. The two init calls each clear the other's destination, and out is
// borrowed, not deleted here. input and file hold the whole stream and the whole result in memory;
// muxed tells mp4MuxDone that file is complete.
struct Muxer {
  McMuxSettings settings{};
  McStream* out = nullptr;
  std::string path;
  MemFile input;
  MemFile file;
  bool muxed = false;
};

// Stream copy of a raw H.264 stream into MP4 with timestamps from the frame rate
// the stream's timing information carries.
bool Remux(Muxer* m) {
  AVFormatContext* ic = avformat_alloc_context();
  AVIOContext* inIO = OpenIO(&m->input, false);
  AVFormatContext* oc = nullptr;
  AVIOContext* outIO = nullptr;
  AVPacket* pkt = av_packet_alloc();
  bool ok = false;
  // Runs once; a break from a failing step lands on the shared cleanup with ok still false.
  do {
    if (ic == nullptr || inIO == nullptr || pkt == nullptr) break;
    ic->pb = inIO;
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* h264 = av_find_input_format("h264");
    if (h264 == nullptr || avformat_open_input(&ic, nullptr, h264, nullptr) < 0) {
      ic = nullptr;
      break;
    }
    if (avformat_find_stream_info(ic, nullptr) < 0 || ic->nb_streams != 1) break;
    AVStream* in = ic->streams[0];
    AVRational rate = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};

    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr) < 0 || oc == nullptr) break;
    outIO = OpenIO(&m->file, true);
    if (outIO == nullptr) break;
    oc->pb = outIO;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    oc->opaque = &m->file;
    oc->io_open = IoOpen;
    oc->io_close2 = IoClose2;
    AVStream* out = avformat_new_stream(oc, nullptr);
    if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) break;
    // The input's tag need not be valid in MP4; zero lets the muxer choose one.
    out->codecpar->codec_tag = 0;
    out->time_base = av_inv_q(rate);
    out->avg_frame_rate = rate;
    AVDictionary* opts = nullptr;
    if (m->settings.faststart) av_dict_set(&opts, "movflags", "+faststart", 0);
    int r = avformat_write_header(oc, &opts);
    av_dict_free(&opts);
    if (r < 0) break;

    // Raw H.264 carries no times: frames come one frame duration apart in
    // decode order, presentation times from the parser's reordering.
    const AVRational frameBase = av_inv_q(rate);
    int64_t index = 0;
    bool failed = false;
    while ((r = av_read_frame(ic, pkt)) >= 0) {
      int64_t dts = index++;
      int64_t pts = dts;
      // Only the distance between the two times is taken from the parser, converted to whole
      // frames. With an input time base of 1/1200000 at 25 frames per second, a gap of 96000 is 2
      // frames, so packet 5 gets pts 7. Without both times, pts equals dts.
      if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
        pts = dts + av_rescale_q(pkt->pts - pkt->dts, in->time_base, frameBase);
      // avformat_write_header may have replaced the time base requested above, so times are
      // rescaled to the one the stream has now. If 1/25 became 1/12800, a frame lasts 512 ticks.
      pkt->dts = av_rescale_q(dts, frameBase, out->time_base);
      pkt->pts = av_rescale_q(pts, frameBase, out->time_base);
      pkt->duration = av_rescale_q(1, frameBase, out->time_base);
      pkt->stream_index = 0;
      pkt->pos = -1;
      // Takes over the packet's data and leaves pkt blank, ready for the next read.
      if (av_interleaved_write_frame(oc, pkt) < 0) {
        failed = true;
        break;
      }
    }
    // Success needs a regular end of input and at least one packet; a read error would otherwise
    // pass off a truncated file as complete.
    if (failed || r != AVERROR_EOF || index == 0) break;
    // Writes the index and, with faststart, moves it to the front by reading back through IoOpen.
    if (av_write_trailer(oc) < 0) break;
    avio_flush(outIO);
    ok = true;
  } while (false);
  av_packet_free(&pkt);
  // Each format context is released before the IO context it points to.
  if (oc) avformat_free_context(oc);
  CloseIO(&outIO);
  if (ic) avformat_close_input(&ic);
  CloseIO(&inIO);
  return ok;
}

}  // namespace

extern "C" {

MC_API int32_t mp4MuxDefaults(McMuxSettings* settings, int32_t /*preset*/) {
  if (settings == nullptr) return 1;
  std::memset(settings, 0, sizeof *settings);
  settings->faststart = 1;
  return 0;
}

MC_API McMuxer mp4MuxNew(McResourceCallback, const McMuxSettings* settings) {
  Muxer* m = new (std::nothrow) Muxer;
  if (m == nullptr) return nullptr;
  if (settings)
    m->settings = *settings;
  else
    mp4MuxDefaults(&m->settings, 0);
  return m;
}

MC_API int32_t mp4MuxInitFile(McMuxer muxer, const char* path) {
  Muxer* m = static_cast<Muxer*>(muxer);
  if (m == nullptr || path == nullptr || *path == 0) return 1;
  m->path = path;
  m->out = nullptr;
  return 0;
}

MC_API int32_t mp4MuxInitFileBS(McMuxer muxer, int32_t, McStream* out) {
  Muxer* m = static_cast<Muxer*>(muxer);
  if (m == nullptr || out == nullptr) return 1;
  // The stream is used again in mp4MuxDone, so it must live until then.
  m->out = out;
  m->path.clear();
  return 0;
}

MC_API int32_t mp4MuxAddFileBS(McMuxer muxer, int32_t, McStream* in) {
  Muxer* m = static_cast<Muxer*>(muxer);
  if (m == nullptr || in == nullptr) return 1;
  uint64_t size = 0;
  in->auxInfo(in, 0, kMcAuxWritten, &size, sizeof size);
  if (size == 0 || size > 0xFFFFFFFFu) return 1;
  const uint8_t* p = in->request(in, static_cast<uint32_t>(size));
  if (p == nullptr) return 1;
  try {
    // Replaces the input of an earlier call, so only the last stream added is muxed.
    m->input.bytes.assign(p, p + size);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  in->confirm(in, static_cast<uint32_t>(size));
  return 0;
}

MC_API int32_t mp4Mux(McMuxer muxer) {
  Muxer* m = static_cast<Muxer*>(muxer);
  if (m == nullptr || m->input.bytes.empty() || (m->out == nullptr && m->path.empty())) return 1;
  // The input is kept, so the job can run again; without clearing, a shorter result would keep the
  // old tail.
  m->file.bytes.clear();
  m->muxed = Remux(m);
  return m->muxed ? 0 : 1;
}

MC_API int32_t mp4MuxDone(McMuxer muxer, int32_t abort) {
  Muxer* m = static_cast<Muxer*>(muxer);
  if (m == nullptr) return 1;
  if (abort) return 0;
  if (!m->muxed) return 1;
  uint32_t n = static_cast<uint32_t>(m->file.bytes.size());
  if (m->out) return m->out->copyBytes(m->out, m->file.bytes.data(), n) == n ? 0 : 1;
  FILE* f = std::fopen(m->path.c_str(), "wb");
  if (f == nullptr) return 1;
  bool written = std::fwrite(m->file.bytes.data(), 1, n, f) == n;
  // fclose is tested first so that the file is closed even after a short write, and because it can
  // report a failure to write buffered data.
  return std::fclose(f) == 0 && written ? 0 : 1;
}

MC_API void mp4MuxFree(McMuxer muxer) { delete static_cast<Muxer*>(muxer); }

}  // extern "C"
