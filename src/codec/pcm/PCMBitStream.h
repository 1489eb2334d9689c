#pragma once
#include <cstdint>
#include <cstring>

namespace PCMCodec {

// Bits most significant first in 32-bit words stored big-endian. Writing and
// reading keep a 64-bit accumulator and touch memory one word at a time. Both
// directions are bounded by their buffer: a word that does not fit is dropped
// (writing) or read as zero (reading) and marks the stream as overrun, which
// the caller checks to fail the block.
class BitStream {
 public:
  void InitWriter(uint8_t* buffer, int32_t capacity);
  void InitReader(const uint8_t* data, int32_t size);

  // n is 1 to 16.
  void PutBits(uint32_t value, int n) {
    mPending += n;
    mAccumulator = (mAccumulator << n) | (value & ((1u << n) - 1u));
    if (mPending >= 32) {
      StoreWord(static_cast<uint32_t>(mAccumulator >> (mPending - 32)));
      mPending -= 32;
    }
  }
  // n is 1 to 32: several fields in one write.
  void PutWideBits(uint32_t value, int n) {
    mPending += n;
    mAccumulator = (mAccumulator << n) | (value & ((uint64_t{1} << n) - 1u));
    if (mPending >= 32) {
      StoreWord(static_cast<uint32_t>(mAccumulator >> (mPending - 32)));
      mPending -= 32;
    }
  }
  void Flush();

  // n is 1 to 16.
  uint32_t GetBits(int n) {
    if (n > mPending) {
      mAccumulator = (mAccumulator << 32) | LoadWord();
      mPending += 32;
    }
    mPending -= n;
    return static_cast<uint32_t>(mAccumulator >> mPending) & ((1u << n) - 1u);
  }
  int32_t GetSignedBits(int n) {
    uint32_t v = GetBits(n) << (32 - n);
    return static_cast<int32_t>(v) >> (32 - n);
  }

  void SaveState() { mCheckpoint = {mBuffer, mPosition, mAccumulator, mPending}; }
  void RestoreState() {
    mBuffer = mCheckpoint.buffer;
    mPosition = mCheckpoint.position;
    mAccumulator = mCheckpoint.accumulator;
    mPending = mCheckpoint.pending;
  }
  // Bytes the stream occupies once flushed.
  int32_t BytesUsed() const { return mPosition + (mPending > 0 ? 4 : 0); }
  int32_t BytesWritten() const { return mBytesWritten; }
  bool Overrun() const { return mOverrun; }

 private:
  void StoreWord(uint32_t word) {
    if (mPosition > mWriteCapacity - 4) {
      mOverrun = true;
      return;
    }
    word = __builtin_bswap32(word);
    std::memcpy(mBuffer + mPosition, &word, 4);
    mPosition += 4;
  }
  uint64_t LoadWord() {
    if (mPosition > mReadSize - 4) {
      mOverrun = true;
      return 0;
    }
    uint32_t word;
    std::memcpy(&word, mReadData + mPosition, 4);
    mPosition += 4;
    return __builtin_bswap32(word);
  }

  struct State {
    uint8_t* buffer;
    int32_t position;
    uint64_t accumulator;
    int32_t pending;
  };

  uint8_t* mBuffer = nullptr;
  int32_t mPosition = 0;
  uint64_t mAccumulator = 0;
  int32_t mPending = 0;
  State mCheckpoint{};
  int32_t mMode = 0;  // 0 idle, 1 reading, 2 writing
  uint8_t* mWriteBuffer = nullptr;
  int32_t mWriteCapacity = 0;
  int32_t mBytesWritten = 0;
  const uint8_t* mReadData = nullptr;
  int32_t mReadSize = 0;
  bool mOverrun = false;
};

// Small helpers of the coder.
inline int PopCount16(uint32_t v) { return __builtin_popcount(v & 0xFFFFu); }
inline int BitLength16(uint32_t v) {
  v &= 0xFFFFu;
  return v ? 32 - __builtin_clz(v) : 0;
}
inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace PCMCodec
