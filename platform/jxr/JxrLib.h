#pragma once
#include <cstddef>
#include <cstdint>

// The JPEG XR coding library behind a small C++ surface, so that its C macros
// and typedefs stay out of the library's own sources.
namespace jxr {

// Byte stream the library reads and writes through. Read and Write move at
// most n bytes and return how many moved.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual size_t Read(void* data, size_t n) = 0;
  virtual size_t Write(const void* data, size_t n) = 0;
  virtual bool SetPos(size_t pos) = 0;
  virtual size_t GetPos() const = 0;
  virtual bool AtEnd() const = 0;
};

// Internal colour formats of the codestream.
enum ColorFormat : int { kYUV420 = 1, kYUV422 = 2, kYUV444 = 3, kRGB = 7 };

struct EncodeSettings {
  uint8_t pixelFormatLastByte = 0;  // of the 6FDDC324-4E03-4BFE-B185-3D77768DC9xx family
  uint32_t width = 0, height = 0;
  bool alpha = false;     // an alpha image next to the image in the container
  uint8_t quantizer = 1;  // 1 codes losslessly
  bool trimFlexbits = false;
};

// The step that failed, for the caller's trace.
enum class Step {
  None,
  CreateCodec,    // the encoder or decoder object could not be made
  Configure,      // the container and image settings were refused
  PixelFormat,    // the library does not know the pixel format
  WriteImage,     // coding the image and writing the container
  ReadContainer,  // the container could not be parsed
  ReadImage,      // decoding the image
};

struct Result {
  Step failed = Step::None;
  long code = 0;
  bool ok() const { return failed == Step::None; }
};

// True when the library can code this member of the pixel-format family.
bool KnowsPixelFormat(uint8_t lastByte);

// Codes a whole image given in the library's own sample order for the pixel
// format; rows are stride bytes apart.
Result Encode(Stream& out, const EncodeSettings& settings, uint8_t* pixels, uint32_t stride);

// What the container says about its first image.
struct ContainerInfo {
  uint8_t pixelFormat[16] = {};
  uint32_t width = 0, height = 0;
  bool alpha = false;
  uint64_t imageOffset = 0, imageBytes = 0;
  uint64_t alphaOffset = 0, alphaBytes = 0;
};

// Opens the container, then decodes the whole image into pixels (the layout
// Encode takes) when info passes the caller's check.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Result Open(Stream& in, ContainerInfo* info);
  Result Decode(uint8_t* pixels, uint32_t stride);

 private:
  struct Impl;
  Impl* mImpl;
};

// The family's pixel-format GUID with that last byte, in container byte order.
void PixelFormatGuid(uint8_t lastByte, uint8_t out[16]);

}  // namespace jxr
