/*
 * Sets a BitStream up for writing or reading and closes a written stream; the bit operations
 * themselves are inline in the class.
 */
#include "codec/pcm/PCMBitStream.h"

namespace PCMCodec {

void BitStream::InitWriter(uint8_t* buffer, int32_t capacity) {
  mMode = 2;
  mWriteBuffer = mBuffer = buffer;
  mWriteCapacity = capacity < 0 ? 0 : capacity;
  mReadData = nullptr;
  mReadSize = 0;
  mPosition = mPending = mBytesWritten = 0;
  mAccumulator = 0;
  mOverrun = false;
  SaveState();
}

void BitStream::InitReader(const uint8_t* data, int32_t size) {
  mMode = 1;
  mReadData = data;
  mReadSize = size < 0 ? 0 : size;
  mWriteBuffer = mBuffer = nullptr;
  mWriteCapacity = 0;
  mPosition = mPending = mBytesWritten = 0;
  mAccumulator = 0;
  mOverrun = false;
  SaveState();
}

// Pads the last partial word with zero bits on the right: 17 pending bits are shifted up by 15.
void BitStream::Flush() {
  if (mMode != 2) return;
  if (mPending > 0) {
    StoreWord(static_cast<uint32_t>(mAccumulator << (32 - mPending)));
    mPending = 0;
  }
  mBytesWritten = mPosition;
}

}  // namespace PCMCodec
