#pragma once
#include <cstdint>

#include "Export.h"
#include "mcsdk/McSdk.h"

namespace MainConceptH264Codec {

// Stream records over a caller's buffer, through which the codec libraries
// write what they produce and read what they are given. Both answer null when
// the record cannot be allocated; destroy (slot 8) frees them.
ZELMEDIA_EXPORT McStream* open_mem_buf_write(uint8_t* buffer, uint32_t capacity);
// The whole buffer is content; the stream never writes into it.
ZELMEDIA_EXPORT McStream* open_mem_buf_read(const uint8_t* buffer, uint32_t size);

// A write that did not fit makes the stream refuse every later one: what it
// holds is then incomplete and must not be reported as a result.
ZELMEDIA_EXPORT bool MemoryStreamOverflowed(const McStream* stream);
ZELMEDIA_EXPORT uint32_t MemoryStreamWritten(const McStream* stream);

}  // namespace MainConceptH264Codec
