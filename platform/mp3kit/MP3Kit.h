#pragma once
#include <cstdint>

// An MPEG-1 Layer III encoder and decoder behind a small call set: open, feed,
// drain, close. Every call answers 0 on success and a nonzero code otherwise;
// Decode also answers kEndOfStream.
namespace MP3Kit {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadArgument = 2;
constexpr int kOutputTooSmall = 3;
constexpr int kFormatMismatch = 4;
constexpr int kEndOfStream = 15;

// Samples per channel of one MPEG-1 Layer III frame.
constexpr int kFrameSamples = 1152;
// Samples the decoder outputs before the first encoder input sample's slot.
constexpr int kDecoderDelay = 529;

struct Encoder;
struct Decoder;
using EncoderHandle = Encoder*;
using DecoderHandle = Decoder*;

// mode 0: mono for one channel, joint stereo for two. Constant bit rate, no
// resampling (input rate = output rate), no Info frame a decoder could trim by.
int EncoderOpen(EncoderHandle* out, uint32_t sampleRate, uint32_t bitRate, uint32_t channels,
                uint32_t reserved, int mode);
// Accepted for any value without effect.
int EncoderConfigure(EncoderHandle encoder, int value);
struct EncoderQueryRecord {
  uint32_t sampleRate = 0;
  uint32_t bitRate = 0;
  uint32_t channels = 0;
};
int EncoderQuery(EncoderHandle encoder, EncoderQueryRecord* record);
struct EncoderInfoRecord {
  // Samples per channel in one frame.
  uint32_t frameSamples = 0;
  // Round trip through this encoder and this decoder: decoded output equals
  // the encoder input delayed by this many samples per channel.
  uint32_t delay = 0;
  // The encoder's own part of delay; the rest is kDecoderDelay.
  uint32_t encoderDelay = 0;
};
int EncoderInfo(EncoderHandle encoder, EncoderInfoRecord* info);
// Consumes all *count input values (interleaved for stereo, range +-1.0) and
// writes the bytes produced when they fit in bytesLeft; *count becomes 0.
// *count == 0 flushes the encoder once; later flushes write nothing.
int Encode(EncoderHandle encoder, const float* input, int32_t* count, uint8_t* output,
           int32_t bytesLeft, int32_t* bytesWritten);
void EncoderClose(EncoderHandle encoder);
// Encoders opened successfully in this process (tests watch it).
uint64_t EncoderOpenCount();

// channels: what the stream must carry, 1 or 2; any other decoded count fails.
int DecoderOpen(DecoderHandle* out, uint32_t channels);
// The stream's bytes; they must stay valid until DecoderClose.
int DecoderSetInput(DecoderHandle decoder, const uint8_t* data, int32_t length);
struct DecoderInfoRecord {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitRate = 0;
};
// The format of the last frame decoded (zeros before the first).
int DecoderInfo(DecoderHandle decoder, DecoderInfoRecord* info);
// Decodes at most one frame into output, which holds capacity samples per
// channel (interleaved for stereo). *consumed: bytes taken from the input
// since the last call; *decoded: values written (0 on a format change).
// kEndOfStream when the stream holds no further frame.
int Decode(DecoderHandle decoder, const uint8_t* input, int32_t bytesLeft, int32_t* consumed,
           float* output, int32_t capacity, int32_t* decoded);
// All input has been handed over; the decoder delivers what it still holds.
int DecoderEndOfInput(DecoderHandle decoder);
void DecoderClose(DecoderHandle decoder);

}  // namespace MP3Kit
