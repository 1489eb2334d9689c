// Scriptable stand-ins for the three codec libraries, for failure injection.
// One build serves as encoder, decoder and multiplexer; each loaded copy keeps
// its own script, set through mcFakeSetScript.
#include <cstring>
#include <mutex>
#include <string>

#include "mcsdk/McSdk.h"

namespace {

// Guards gScript, which a test may replace while codec calls read it on other threads.
std::mutex gMutex;
std::string gScript;

// A plain substring search, so one script can carry several words, as in "open=null mux=fail". The
// script is read anew at each call, so a change takes effect on objects that already exist.
bool Has(const char* word) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gScript.find(word) != std::string::npos;
}

struct FakeEncoder {
  McStream* out = nullptr;
};

constexpr uint32_t kWidth = 64, kHeight = 48;

// Holds at most one picture at a time. ready says that it waits to be fetched, and flushPictures
// counts those still to come after the end of the input.
struct FakeDecoder {
  bool ready = false;
  int flushPictures = 1;
  uint8_t y[kWidth * kHeight];
  uint8_t cr[kWidth * kHeight / 4];
  uint8_t cb[kWidth * kHeight / 4];
};

FakeDecoder* Dec(McStream* s) { return static_cast<FakeDecoder*>(s->state); }

uint32_t Zero(McStream*) { return 0; }
uint8_t* NoBytes(McStream*, uint32_t) { return nullptr; }
uint32_t NoConfirm(McStream*, uint32_t) { return 0; }

// Data is taken whole and makes a picture ready, unless the script says otherwise. A null pointer
// is a flush: the first returns 1 with a last picture, the next returns 0 for drained.
uint32_t Feed(McStream* s, const uint8_t* p, uint32_t n) {
  FakeDecoder* d = Dec(s);
  if (p == nullptr) {
    if (Has("dec=notake") || d->flushPictures == 0) return 0;
    --d->flushPictures;
    d->ready = true;
    return 1;
  }
  if (Has("dec=notake")) return 0;
  // With dec=flushonly the bytes are still accepted, but the only picture appears at the flush.
  if (!Has("dec=flushonly")) d->ready = true;
  return n;
}

uint32_t Aux(McStream* s, uint32_t, uint32_t id, void* info, uint32_t size) {
  FakeDecoder* d = Dec(s);
  if (id == kMcDecStatus) return d->ready ? kMcDecStatusPictureReady | 0x100000u : 0u;
  if (id == kMcDecPictureInfo) return d->ready && size == sizeof(McPictureInfo) ? 0 : 1;
  if (id == kMcDecFrame) {
    if (!d->ready || size != sizeof(McFrame)) return 1;
    // Fetching the frame uses the picture up, so the status goes back to 0. A refused request,
    // such as one with a wrong size, leaves it ready.
    d->ready = false;
    McFrame f{};
    // Only the reported width grows, from 64 to 80. The planes and strides stay those of 64
    // pixels, so the mismatch must be noticed before lines are copied by width.
    f.width = Has("dec=size") ? kWidth + 16 : kWidth;
    f.height = kHeight;
    f.fourCC = Has("dec=fourcc") ? kMcFourCC_I420 : kMcFourCC_YV12;
    f.planes[0] = d->y;
    f.planes[1] = d->cr;
    f.planes[2] = d->cb;
    f.strides[0] = kWidth;
    f.strides[1] = f.strides[2] = kWidth / 2;
    std::memcpy(info, &f, sizeof f);
    return 0;
  }
  return 0;
}

void NoDone(McStream*, int32_t) {}
void Destroy(McStream* s) {
  // The state goes first, because it is reached through the stream.
  delete Dec(s);
  delete s;
}

}  // namespace

extern "C" {

MC_API void mcFakeSetScript(const char* script) {
  std::lock_guard<std::mutex> lock(gMutex);
  gScript = script ? script : "";
}

MC_API int32_t h264OutVideoDefaults(void*, int32_t, int32_t) { return 0; }
MC_API int32_t h264OutVideoPerformance(void*, int32_t, int32_t, int32_t) { return 0; }
MC_API int32_t h264OutVideoChkSettings(McResourceCallback, const void*, uint32_t, void*) {
  return Has("chk=1") ? 1 : 0;
}
MC_API McEncoder h264OutVideoNew(McResourceCallback, const void*, uint32_t, int32_t, int32_t,
                                 int32_t) {
  return Has("new=null") ? nullptr : new FakeEncoder;
}
MC_API int32_t h264OutVideoInit(McEncoder e, McStream* out, int32_t, void*) {
  // The stream is borrowed, not owned, and it is stored even when the script makes this call
  // report a failure.
  static_cast<FakeEncoder*>(e)->out = out;
  return Has("init=fail") ? 5 : 0;
}
MC_API int32_t h264OutVideoPutFrame(McEncoder e, const uint8_t*, int32_t, int32_t, int32_t,
                                    uint32_t, uint32_t, void*) {
  // Fails before anything is written, so the output stream sees no bytes of this frame.
  if (Has("put=fail")) return 3;
  static const uint8_t bytes[100] = {0, 0, 0, 1};
  McStream* out = static_cast<FakeEncoder*>(e)->out;
  // Each frame is the same 100 bytes, a start code followed by zeros. A stream that takes fewer
  // turns into an error here. It needs the stream from h264OutVideoInit, since out is null until
  // then.
  return out->copyBytes(out, bytes, sizeof bytes) == sizeof bytes ? 0 : 1;
}
MC_API int32_t h264OutVideoDone(McEncoder, int32_t) { return 0; }
MC_API void h264OutVideoFree(McEncoder e) { delete static_cast<FakeEncoder*>(e); }
#ifndef ZEL_FAKE_LACKS_ENTRY
// A build with ZEL_FAKE_LACKS_ENTRY leaves this function out, so that looking it up by name fails.
MC_API int32_t h264OutVideoGetParSets(McEncoder, uint8_t*, uint32_t* size) {
  *size = 0;
  return 0;
}
#endif

MC_API McStream* open_h264in_Video_stream_ex(McResourceCallback, int32_t, int32_t) {
  if (Has("open=null")) return nullptr;
  McStream* s = new McStream{};
  FakeDecoder* d = new FakeDecoder;
  // Each plane gets its own value, so swapped chroma planes show in the output.
  std::memset(d->y, 0x10, sizeof d->y);
  std::memset(d->cr, 0x20, sizeof d->cr);
  std::memset(d->cb, 0x30, sizeof d->cb);
  s->freeSpace = Zero;
  s->request = NoBytes;
  s->confirm = NoConfirm;
  s->copyBytes = Feed;
  s->freeSpace2 = Zero;
  s->auxInfo = Aux;
  s->done = NoDone;
  s->destroy = Destroy;
  s->state = d;
  return s;
}

MC_API int32_t mp4MuxDefaults(McMuxSettings*, int32_t) { return 0; }
MC_API McMuxer mp4MuxNew(McResourceCallback, const McMuxSettings*) {
  // The int only serves as a non-null handle; mp4MuxFree deletes it as the same type.
  return Has("mux=null") ? nullptr : new int(0);
}
MC_API int32_t mp4MuxInitFile(McMuxer, const char*) { return 0; }
MC_API int32_t mp4MuxInitFileBS(McMuxer, int32_t, McStream*) { return 0; }
MC_API int32_t mp4MuxAddFileBS(McMuxer, int32_t, McStream*) { return 0; }
MC_API int32_t mp4Mux(McMuxer) { return Has("mux=fail") ? 1 : 0; }
MC_API int32_t mp4MuxDone(McMuxer, int32_t) { return 0; }
MC_API void mp4MuxFree(McMuxer m) { delete static_cast<int*>(m); }

}  // extern "C"
