#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Export.h"

namespace JXRCodec {

// What the payload must hold for the decode the caller prepared.
struct ContainerExpectation {
  uint8_t pixelFormatLastByte = 0;
  uint32_t width = 0, height = 0;
  uint32_t outputColourFormat = 0;  // of the codestream's image header
  uint32_t internalFormat = 0;      // of its image plane header
};

// Walks the container and the codestream headers it points at, so the coding
// library only ever sees a structure it parses without failing an assertion
// or indexing past its tables. On refusal, why names the first fault.
ZELMEDIA_EXPORT bool CheckContainer(const uint8_t* data, size_t size,
                                    const ContainerExpectation& expect, std::string* why);

}  // namespace JXRCodec
