#pragma once
#include <cstddef>
#include <cstdint>

// The part of a decode that runs inside the coding library: open the
// container, hold it to what the payload header promised, decode the image
// into the staging buffer. It runs in the host process for comparisons and in
// the helper process otherwise, so it takes and gives only plain values.
namespace JXRCodec {

struct LibraryDecodeRequest {
  uint32_t pixelFormatLastByte = 0;
  uint32_t imageWidth = 0, imageHeight = 0;
  uint32_t alphaPlane = 0;
  uint32_t stagingStride = 0, stagingRows = 0;
};

enum class LibraryStep : uint32_t {
  Done = 0,
  ReadContainer = 1,  // the library refused the container
  Seek = 2,           // the image offset lies outside the container
  Mismatch = 3,       // the container describes another image than the header
  ReadImage = 4,      // decoding the image failed
};

struct LibraryDecodeOutcome {
  LibraryStep step = LibraryStep::Done;
  int64_t code = 0;  // the library's error, or the position reached for Seek
  // What the container said, for the caller's trace.
  uint32_t width = 0, height = 0, pixelFormatLastByte = 0, alpha = 0, inside = 0;
  uint64_t imageOffset = 0, imageBytes = 0, alphaOffset = 0, alphaBytes = 0, containerBytes = 0;
};

// staging holds stagingStride x stagingRows bytes, cleared by the caller.
LibraryDecodeOutcome RunLibraryDecode(const uint8_t* container, size_t size,
                                      const LibraryDecodeRequest& request, uint8_t* staging);

}  // namespace JXRCodec
