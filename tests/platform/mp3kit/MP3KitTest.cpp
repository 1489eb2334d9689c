/*
 * Checks the MP3 encoder and decoder wrappers by sending synthetic signals through them and
 * looking at timing, sizes and result codes. EncodeAll opens an encoder, feeds it frame by frame
 * and flushes it; DecodeAll gives the resulting bytes to a decoder and gathers samples until a
 * call returns something other than kOk. Tests that need the handling of one single call drive the
 * API directly instead. Lengths are counted in interleaved values, so a stereo frame of 1152
 * samples is 2304 values.
 */
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <cmath>
#include <vector>

#include "mp3kit/MP3Kit.h"

namespace {

// Encodes interleaved samples with one encoder; returns the stream bytes.
std::vector<uint8_t> EncodeAll(const std::vector<float>& interleaved, uint32_t channels,
                               uint32_t* delay = nullptr) {
  MP3Kit::EncoderHandle enc = nullptr;
  EXPECT_EQ(MP3Kit::EncoderOpen(&enc, 44100, channels == 2 ? 128000 : 96000, channels, 0, 0),
            MP3Kit::kOk);
  MP3Kit::EncoderInfoRecord info;
  EXPECT_EQ(MP3Kit::EncoderInfo(enc, &info), MP3Kit::kOk);
  if (delay) *delay = info.delay;
  // One buffer holds the whole stream: each call writes behind the bytes already used and is told
  // only the room that is left.
  std::vector<uint8_t> out(interleaved.size() * 2 + 16384);
  int32_t used = 0;
  size_t fed = 0;
  const size_t frameValues = MP3Kit::kFrameSamples * channels;
  while (fed < interleaved.size()) {
    // The last frame may be short. With frames of 1152, 44100 mono samples make 38 full frames
    // (43776) and a rest of 324.
    int32_t count = static_cast<int32_t>(std::min(frameValues, interleaved.size() - fed));
    int32_t written = 0;
    EXPECT_EQ(MP3Kit::Encode(enc, interleaved.data() + fed, &count, out.data() + used,
                             static_cast<int32_t>(out.size()) - used, &written),
              MP3Kit::kOk);
    // Encode gets the number of values offered and must bring it back as 0. That is why the loop
    // can step a whole frame ahead without looking at what was taken.
    EXPECT_EQ(count, 0);
    fed += frameValues;
    used += written;
  }
  // A null input with a count of 0 flushes the encoder. The first round collects what it still
  // holds, the second proves that nothing is left.
  for (int i = 0; i < 2; ++i) {
    int32_t count = 0, written = 0;
    EXPECT_EQ(MP3Kit::Encode(enc, nullptr, &count, out.data() + used,
                             static_cast<int32_t>(out.size()) - used, &written),
              MP3Kit::kOk);
    if (i == 1) {
      EXPECT_EQ(written, 0) << "a second flush writes nothing";
    }
    used += written;
  }
  MP3Kit::EncoderClose(enc);
  out.resize(static_cast<size_t>(used));
  return out;
}

// Decodes a whole stream; returns interleaved samples.
std::vector<float> DecodeAll(const std::vector<uint8_t>& stream, uint32_t channels,
                             int* result = nullptr) {
  MP3Kit::DecoderHandle dec = nullptr;
  EXPECT_EQ(MP3Kit::DecoderOpen(&dec, channels), MP3Kit::kOk);
  EXPECT_EQ(MP3Kit::DecoderSetInput(dec, stream.data(), static_cast<int32_t>(stream.size())),
            MP3Kit::kOk);
  std::vector<float> out, frame(MP3Kit::kFrameSamples * channels);
  int32_t left = static_cast<int32_t>(stream.size());
  int r = MP3Kit::kOk;
  // The bound keeps a decoder that never reports an end from hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    int32_t consumed = 0, decoded = 0;
    // The unread bytes are the last ones of the stream, so they start at size minus left.
    r = MP3Kit::Decode(dec, stream.data() + stream.size() - left, left, &consumed, frame.data(),
                       MP3Kit::kFrameSamples, &decoded);
    if (r != MP3Kit::kOk) break;
    left -= consumed;
    // The decoded count covers all channels, 2304 for a full stereo frame, so it is used as a
    // length without multiplying by the channels.
    out.insert(out.end(), frame.begin(), frame.begin() + decoded);
  }
  MP3Kit::DecoderClose(dec);
  // Usually the end of the stream, but a refusal such as kFormatMismatch also arrives here, so
  // callers that care must look at it.
  if (result) *result = r;
  return out;
}

TEST(MP3Kit, DelayIsLameEncoderDelayPlusLayer3DecoderDelay) {
  lame_global_flags* g = lame_init();
  lame_set_in_samplerate(g, 44100);
  lame_set_out_samplerate(g, 44100);
  lame_set_num_channels(g, 1);
  lame_set_mode(g, MONO);
  lame_set_brate(g, 96);
  lame_set_bWriteVbrTag(g, 0);
  ASSERT_GE(lame_init_params(g), 0);
  const int lameDelay = lame_get_encoder_delay(g);
  lame_close(g);

  MP3Kit::EncoderHandle enc = nullptr;
  ASSERT_EQ(MP3Kit::EncoderOpen(&enc, 44100, 96000, 1, 0, 0), MP3Kit::kOk);
  MP3Kit::EncoderInfoRecord info;
  ASSERT_EQ(MP3Kit::EncoderInfo(enc, &info), MP3Kit::kOk);
  MP3Kit::EncoderClose(enc);
  // A sample passes through both delays on its way back. An encoder delay of 576, for example,
  // would have to be reported as 576 + 529 = 1105.
  EXPECT_EQ(info.delay, static_cast<uint32_t>(lameDelay + 529));
  EXPECT_EQ(info.encoderDelay, static_cast<uint32_t>(lameDelay));
  EXPECT_EQ(info.frameSamples, 1152u);
}

// The decoded stream equals the input delayed by D: a click at sample p comes
// back at p + D, in both channels of a stereo stream.
TEST(MP3Kit, ImpulseComesBackDelayedByReportedDelay) {
  for (uint32_t channels : {1u, 2u}) {
    const size_t n = 44100;
    std::vector<float> in(n * channels, 0.0f);
    const size_t p = 10000;
    // The clicks lie three samples apart, left at 10000 and right at 10003, so swapped or merged
    // channels give a wrong position.
    for (uint32_t c = 0; c < channels; ++c) in[(p + 3 * c) * channels + c] = 0.9f;
    uint32_t delay = 0;
    auto stream = EncodeAll(in, channels, &delay);
    auto out = DecodeAll(stream, channels);
    // The output must reach past the input by the delay; otherwise the flush has lost the tail.
    ASSERT_GE(out.size(), (n + delay) * channels);
    for (uint32_t c = 0; c < channels; ++c) {
      size_t best = 0;
      float peak = 0;
      // The codec is lossy, so the click is found as the loudest sample and not by its exact
      // value. The strict comparison keeps the first of equal peaks.
      for (size_t i = 0; i < out.size() / channels; ++i) {
        float v = std::fabs(out[i * channels + c]);
        if (v > peak) peak = v, best = i;
      }
      EXPECT_EQ(best, p + 3 * c + delay) << "channels " << channels << " channel " << c;
    }
  }
}

TEST(MP3Kit, StereoFrameFillsTwoTimes1152AndNeverMore) {
  std::vector<float> in(2 * 44100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  auto stream = EncodeAll(in, 2);
  MP3Kit::DecoderHandle dec = nullptr;
  ASSERT_EQ(MP3Kit::DecoderOpen(&dec, 2), MP3Kit::kOk);
  ASSERT_EQ(MP3Kit::DecoderSetInput(dec, stream.data(), static_cast<int32_t>(stream.size())),
            MP3Kit::kOk);
  // A value far outside the audio range marks the memory that Decode must leave alone.
  const float canary = -12345.0f;
  std::vector<float> frame(2 * 1152 + 64, canary);
  int frames = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    int32_t consumed = 0, decoded = 0;
    // No bytes are passed here: everything decoded comes from the input set above.
    int r = MP3Kit::Decode(dec, stream.data(), 0, &consumed, frame.data(), 1152, &decoded);
    if (r == MP3Kit::kEndOfStream) break;
    ASSERT_EQ(r, MP3Kit::kOk);
    // A call may succeed without giving samples, so only calls with output are counted, and those
    // must give a full frame.
    if (decoded) {
      EXPECT_EQ(decoded, 2 * 1152);
      ++frames;
    }
    for (size_t i = 2 * 1152; i < frame.size(); ++i) ASSERT_EQ(frame[i], canary);
  }
  // 44100 samples per channel are about 38 frames of 1152, so 30 leaves a margin.
  EXPECT_GT(frames, 30);
  MP3Kit::DecoderClose(dec);

  // Room for fewer samples than a frame holds: refused, nothing written.
  ASSERT_EQ(MP3Kit::DecoderOpen(&dec, 2), MP3Kit::kOk);
  ASSERT_EQ(MP3Kit::DecoderSetInput(dec, stream.data(), static_cast<int32_t>(stream.size())),
            MP3Kit::kOk);
  std::vector<float> small(2 * 1000, canary);
  int r = MP3Kit::kOk;
  // The first calls may return kOk with no output, so several are allowed before the refusal has
  // to show.
  for (int guard = 0; guard < 10 && r == MP3Kit::kOk; ++guard) {
    int32_t consumed = 0, decoded = 0;
    r = MP3Kit::Decode(dec, stream.data(), 0, &consumed, small.data(), 1000, &decoded);
  }
  EXPECT_EQ(r, MP3Kit::kOutputTooSmall);
  for (float v : small) ASSERT_EQ(v, canary);
  MP3Kit::DecoderClose(dec);
}

TEST(MP3Kit, DecoderRefusesAChannelCountOtherThanTheStreams) {
  std::vector<float> in(2 * 20000, 0.25f);
  auto stereo = EncodeAll(in, 2);
  int r = MP3Kit::kOk;
  auto out = DecodeAll(stereo, 1, &r);
  EXPECT_EQ(r, MP3Kit::kFormatMismatch);
  EXPECT_TRUE(out.empty());
}

TEST(MP3Kit, EncodeFailsWhenTheBytesDoNotFit) {
  MP3Kit::EncoderHandle enc = nullptr;
  ASSERT_EQ(MP3Kit::EncoderOpen(&enc, 44100, 128000, 2, 0, 0), MP3Kit::kOk);
  std::vector<float> in(2 * 1152 * 8);
  // The values step through -0.3 to 0.3 and repeat every seven, giving the encoder a signal that
  // is not silence.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 7) * 0.1f - 0.3f;
  uint8_t out[16];
  int r = MP3Kit::kOk;
  // The encoder may hold back its first frames, so up to eight are fed. Each call gets the same 16
  // bytes of room, since the buffer is not advanced.
  for (int k = 0; k < 8 && r == MP3Kit::kOk; ++k) {
    int32_t count = 2 * 1152, written = 0;
    r = MP3Kit::Encode(enc, in.data() + k * 2 * 1152, &count, out, sizeof out, &written);
  }
  EXPECT_EQ(r, MP3Kit::kOutputTooSmall);
  MP3Kit::EncoderClose(enc);
}

TEST(MP3Kit, RefusesBadArguments) {
  MP3Kit::EncoderHandle enc = nullptr;
  EXPECT_NE(MP3Kit::EncoderOpen(&enc, 44100, 96000, 3, 0, 0), MP3Kit::kOk);
  // A failed open must leave the handle null, so a caller has nothing to close.
  EXPECT_EQ(enc, nullptr);
  MP3Kit::DecoderHandle dec = nullptr;
  EXPECT_NE(MP3Kit::DecoderOpen(&dec, 0), MP3Kit::kOk);
  EXPECT_EQ(dec, nullptr);
  // Garbage decodes to nothing and ends.
  std::vector<uint8_t> junk(3000, 0x5A);
  int r = MP3Kit::kOk;
  // DecodeAll itself expects opening and setting the input to succeed, so the error has to come
  // from Decode.
  auto out = DecodeAll(junk, 1, &r);
  EXPECT_NE(r, MP3Kit::kOk);
}

}  // namespace
