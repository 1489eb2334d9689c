/*
 * Wraps LAME for encoding and libmpg123 for decoding behind plain handles. An encoder is fully
 * configured when opened, then takes float samples through Encode until a call with a zero count
 * flushes it; after that it accepts no more samples. A decoder is opened, given its whole input
 * through DecoderSetInput, then drained by repeated Decode calls, which pull bytes through
 * ReadCallback. Stream state lives in the handle without a lock, so calls on one handle must not
 * overlap.
 */
#include "mp3kit/MP3Kit.h"

#include <lame/lame.h>
#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace MP3Kit {

namespace {

std::atomic<uint64_t> gEncoderOpens{0};

// LAME's own bound for the bytes one call can produce.
size_t WorstCaseBytes(size_t samplesPerChannel) { return samplesPerChannel * 5 / 4 + 7200; }

}  // namespace

// A handle that EncoderOpen has given out has a non-null lame: the struct is deleted when
// lame_init or the setup fails.
struct Encoder {
  lame_global_flags* lame = nullptr;
  uint32_t sampleRate = 0;
  uint32_t bitRate = 0;
  uint32_t channels = 0;
  // Set by the first flush. From then on Encode refuses samples and answers a further flush with
  // success and no bytes.
  bool flushed = false;
  // Stays allocated between calls, so repeated calls with little room reuse its storage.
  std::vector<uint8_t> spill;
};

int EncoderOpen(EncoderHandle* out, uint32_t sampleRate, uint32_t bitRate, uint32_t channels,
                uint32_t, int mode) {
  if (!out) return kBadArgument;
  *out = nullptr;
  if ((channels != 1 && channels != 2) || sampleRate == 0 || bitRate < 8000 || mode != 0)
    return kBadArgument;
  auto* enc = new (std::nothrow) Encoder;
  if (!enc) return kFailed;
  {
    // lame_init fills a process-wide table without a lock of its own.
    static std::mutex initMutex;
    std::lock_guard<std::mutex> lock(initMutex);
    enc->lame = lame_init();
  }
  if (!enc->lame) {
    delete enc;
    return kFailed;
  }
  lame_global_flags* g = enc->lame;
  // The chain stops at the first setting LAME refuses. lame_init_params must come last, as it puts
  // the settings into effect. LAME takes kilobits per second, so 128000 becomes 128; the division
  // drops any remainder.
  bool ok = lame_set_in_samplerate(g, static_cast<int>(sampleRate)) == 0 &&
            lame_set_out_samplerate(g, static_cast<int>(sampleRate)) == 0 &&
            lame_set_num_channels(g, static_cast<int>(channels)) == 0 &&
            lame_set_mode(g, channels == 1 ? MONO : JOINT_STEREO) == 0 &&
            lame_set_VBR(g, vbr_off) == 0 &&
            lame_set_brate(g, static_cast<int>(bitRate / 1000)) == 0 &&
            lame_set_bWriteVbrTag(g, 0) == 0 && lame_init_params(g) >= 0;
  if (!ok) {
    lame_close(g);
    delete enc;
    return kFailed;
  }
  enc->sampleRate = sampleRate;
  enc->bitRate = bitRate;
  enc->channels = channels;
  *out = enc;
  // Counted only here, after each failing path has returned. Relaxed order is enough because no
  // other data depends on the count.
  gEncoderOpens.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

int EncoderConfigure(EncoderHandle encoder, int) { return encoder ? kOk : kBadArgument; }

int EncoderQuery(EncoderHandle encoder, EncoderQueryRecord* record) {
  if (!encoder) return kBadArgument;
  // A null record is allowed; the call then only checks the handle.
  if (record) *record = {encoder->sampleRate, encoder->bitRate, encoder->channels};
  return kOk;
}

int EncoderInfo(EncoderHandle encoder, EncoderInfoRecord* info) {
  if (!encoder || !info) return kBadArgument;
  int encoderDelay = lame_get_encoder_delay(encoder->lame);
  int frame = lame_get_framesize(encoder->lame);
  if (encoderDelay < 0 || frame <= 0) return kFailed;
  info->frameSamples = static_cast<uint32_t>(frame);
  info->encoderDelay = static_cast<uint32_t>(encoderDelay);
  // With an encoder delay of 576 samples this gives 576 + 529 = 1105, the offset at which decoded
  // output lines up with the input.
  info->delay = static_cast<uint32_t>(encoderDelay + kDecoderDelay);
  return kOk;
}

int Encode(EncoderHandle encoder, const float* input, int32_t* count, uint8_t* output,
           int32_t bytesLeft, int32_t* bytesWritten) {
  if (!encoder || !count || !bytesWritten || *count < 0 || bytesLeft < 0 ||
      (bytesLeft > 0 && !output))
    return kBadArgument;
  *bytesWritten = 0;
  // Counts values over all channels, while LAME counts samples per channel. 2304 stereo values are
  // 1152 samples, for which WorstCaseBytes asks 1152 * 5 / 4 + 7200 = 8640 bytes.
  const int32_t values = *count;
  if (values % static_cast<int32_t>(encoder->channels) != 0 || (values > 0 && !input))
    return kBadArgument;
  if (values > 0 && encoder->flushed) return kFailed;
  if (values == 0 && encoder->flushed) return kOk;
  const int samples = values / static_cast<int>(encoder->channels);
  const size_t need = WorstCaseBytes(static_cast<size_t>(samples));
  // LAME takes a buffer size of 0 as unbounded, and refuses a small one only
  // after it has consumed the input; encode into our own room when the caller's
  // could fall short, and copy what fits.
  uint8_t* target = output;
  int room = bytesLeft;
  // A null output with bytesLeft 0 also lands here, so LAME is never handed a null buffer or a
  // size of 0.
  if (static_cast<size_t>(bytesLeft) < need) {
    try {
      encoder->spill.resize(need);
    } catch (const std::bad_alloc&) {
      return kFailed;
    }
    target = encoder->spill.data();
    room = static_cast<int>(need);
  }
  int produced;
  if (values == 0) {
    produced = lame_encode_flush(encoder->lame, target, room);
    // Set before the result is checked, so a flush that fails is not tried again.
    encoder->flushed = true;
  } else if (encoder->channels == 1) {
    // The call wants one pointer per channel, so mono passes its single buffer twice.
    produced = lame_encode_buffer_ieee_float(encoder->lame, input, input, samples, target, room);
  } else {
    produced =
        lame_encode_buffer_interleaved_ieee_float(encoder->lame, input, samples, target, room);
  }
  if (produced < 0) return kFailed;
  *count = 0;
  // LAME has already taken the samples and *count is 0, so kOutputTooSmall is no invitation to
  // repeat the call. Room for the worst case avoids this branch altogether.
  if (target != output) {
    if (produced > bytesLeft) return kOutputTooSmall;
    if (produced > 0) std::memcpy(output, target, static_cast<size_t>(produced));
  }
  *bytesWritten = produced;
  return kOk;
}

void EncoderClose(EncoderHandle encoder) {
  if (!encoder) return;
  lame_close(encoder->lame);
  delete encoder;
}

uint64_t EncoderOpenCount() { return gEncoderOpens.load(std::memory_order_relaxed); }

struct Decoder {
  mpg123_handle* mh = nullptr;
  uint32_t channels = 0;
  // Borrowed from the caller, not copied; ReadCallback reads from it during later calls.
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t readPos = 0;
  // How much of readPos Decode has already told its caller about; it never runs ahead of readPos.
  size_t reportedPos = 0;
  bool opened = false;
  DecoderInfoRecord info;
};

namespace {

// Serves mpg123 from the memory given to DecoderSetInput. Clamping to the remaining bytes keeps
// readPos within length, and the 0 returned once all is read tells mpg123 that the data has ended.
mpg123_ssize_t ReadCallback(void* handle, void* buffer, size_t bytes) {
  auto* dec = static_cast<Decoder*>(handle);
  size_t n = std::min(bytes, dec->length - dec->readPos);
  if (n) std::memcpy(buffer, dec->data + dec->readPos, n);
  dec->readPos += n;
  return static_cast<mpg123_ssize_t>(n);
}

// Not seekable: the decoder then never jumps ahead to look for trailing tags.
off_t SeekCallback(void*, off_t, int) { return -1; }

// The first outcome is kept for the whole process: if mpg123_init fails once, each later
// DecoderOpen fails as well.
bool InitLibrary() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = mpg123_init() == MPG123_OK; });
  return ok;
}

// Answers 0 when mpg123 has no frame information. That matches neither allowed channel count, so
// Decode reports it as a format mismatch. Every mode other than mono counts as two channels.
uint32_t FrameChannels(mpg123_handle* mh, long* rate, int* kbps) {
  mpg123_frameinfo2 fi{};
  if (mpg123_info2(mh, &fi) != MPG123_OK) return 0;
  *rate = fi.rate;
  *kbps = fi.bitrate;
  return fi.mode == MPG123_M_MONO ? 1 : 2;
}

}  // namespace

int DecoderOpen(DecoderHandle* out, uint32_t channels) {
  if (!out) return kBadArgument;
  *out = nullptr;
  if (channels != 1 && channels != 2) return kBadArgument;
  if (!InitLibrary()) return kFailed;
  auto* dec = new (std::nothrow) Decoder;
  if (!dec) return kFailed;
  int err = MPG123_OK;
  dec->mh = mpg123_new(nullptr, &err);
  if (!dec->mh) {
    delete dec;
    return kFailed;
  }
  // mpg123_format_none has to run before mpg123_format: it empties the list of output formats, so
  // that 44100 Hz in 32-bit floats is the only one left.
  mpg123_handle* mh = dec->mh;
  // No gapless trimming: callers align by the delay the encoder reports.
  bool ok =
      mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0) == MPG123_OK &&
      mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0) == MPG123_OK &&
      mpg123_format_none(mh) == MPG123_OK &&
      mpg123_format(mh, 44100, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK &&
      mpg123_replace_reader_handle(mh, ReadCallback, SeekCallback, nullptr) == MPG123_OK;
  if (!ok) {
    mpg123_delete(mh);
    delete dec;
    return kFailed;
  }
  dec->channels = channels;
  *out = dec;
  return kOk;
}

int DecoderSetInput(DecoderHandle decoder, const uint8_t* data, int32_t length) {
  // Input can be set only once per handle, as a decoder that is already open is refused. An empty
  // input is accepted.
  if (!decoder || length < 0 || (length > 0 && !data) || decoder->opened) return kBadArgument;
  decoder->data = data;
  decoder->length = static_cast<size_t>(length);
  // The positions and data are in place before mpg123_open_handle, which passes this decoder on to
  // ReadCallback.
  decoder->readPos = decoder->reportedPos = 0;
  if (mpg123_open_handle(decoder->mh, decoder) != MPG123_OK) return kFailed;
  decoder->opened = true;
  return kOk;
}

int DecoderInfo(DecoderHandle decoder, DecoderInfoRecord* info) {
  if (!decoder || !info) return kBadArgument;
  *info = decoder->info;
  return kOk;
}

// Takes its bytes from the DecoderSetInput buffer and ignores the input pointer and length given
// here.
int Decode(DecoderHandle decoder, const uint8_t*, int32_t, int32_t* consumed, float* output,
           int32_t capacity, int32_t* decoded) {
  if (!decoder || !consumed || !decoded || !output || capacity < 0) return kBadArgument;
  *consumed = 0;
  *decoded = 0;
  if (!decoder->opened) return kFailed;
  off_t frameNumber = 0;
  unsigned char* audio = nullptr;
  size_t bytes = 0;
  int r = mpg123_decode_frame(decoder->mh, &frameNumber, &audio, &bytes);
  *consumed = static_cast<int32_t>(decoder->readPos - decoder->reportedPos);
  // Updated before the result is checked, so a failing call still reports its bytes, and each byte
  // is reported once. mpg123 may read ahead: if one call pulls 4096 bytes and the next needs none,
  // *consumed is 4096 and then 0.
  decoder->reportedPos = decoder->readPos;
  // Needing more counts as the end too, since the whole input was supplied up front.
  if (r == MPG123_DONE || r == MPG123_NEED_MORE) return kEndOfStream;
  if (r != MPG123_OK && r != MPG123_NEW_FORMAT) return kFailed;
  long rate = 0;
  int kbps = 0;
  uint32_t channels = FrameChannels(decoder->mh, &rate, &kbps);
  // Checked before info is stored, so DecoderInfo keeps the last format that matched.
  if (channels != decoder->channels) return kFormatMismatch;
  decoder->info = {static_cast<uint32_t>(rate), channels, static_cast<uint32_t>(kbps) * 1000};
  // A format change carries no samples, so kOk with *decoded at 0 is not the end; the caller
  // should call again. The output format is checked because the copy below treats the bytes as
  // floats.
  if (r == MPG123_NEW_FORMAT) {
    long outRate = 0;
    int outChannels = 0, encoding = 0;
    if (mpg123_getformat(decoder->mh, &outRate, &outChannels, &encoding) != MPG123_OK ||
        static_cast<uint32_t>(outChannels) != decoder->channels || encoding != MPG123_ENC_FLOAT_32)
      return kFormatMismatch;
    return kOk;
  }
  const size_t values = bytes / sizeof(float);
  // capacity is per channel: 1152 admits 2304 values in stereo. Nothing is copied when the frame
  // is larger.
  if (bytes % sizeof(float) != 0 || values > static_cast<size_t>(capacity) * decoder->channels)
    return kOutputTooSmall;
  if (values) std::memcpy(output, audio, values * sizeof(float));
  *decoded = static_cast<int32_t>(values);
  return kOk;
}

// The reader answers end of data once the stream's bytes are used up, so the
// decoder already knows; nothing is left to signal.
int DecoderEndOfInput(DecoderHandle decoder) { return decoder ? kOk : kBadArgument; }

void DecoderClose(DecoderHandle decoder) {
  if (!decoder) return;
  // The stream is closed only if DecoderSetInput opened it, and before the handle is deleted.
  if (decoder->opened) mpg123_close(decoder->mh);
  mpg123_delete(decoder->mh);
  delete decoder;
}

}  // namespace MP3Kit
