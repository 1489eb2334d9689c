#include "codec/jxr/JXRDecodeStage.h"

#include <climits>
#include <cstring>

#include "codec/jxr/MEMIO.h"
#include "jxr/JxrLib.h"

namespace JXRCodec {

LibraryDecodeOutcome RunLibraryDecode(const uint8_t* container, size_t size,
                                      const LibraryDecodeRequest& request, uint8_t* staging) {
  LibraryDecodeOutcome out;
  MEMIO io;
  io.Init(const_cast<uint8_t*>(container), int32_t(size > INT32_MAX ? INT32_MAX : size));
  out.containerBytes = io.size;
  MEMIOStream stream(&io);
  jxr::Decoder decoder;
  jxr::ContainerInfo info;
  jxr::Result r = decoder.Open(stream, &info);
  if (!r.ok()) {
    out.step = LibraryStep::ReadContainer;
    out.code = r.code;
    return out;
  }
  MEMIO probe = io;
  const uint64_t at = probe.fseek(info.imageOffset);
  if (at != info.imageOffset) {
    out.step = LibraryStep::Seek;
    out.code = int64_t(at);
    return out;
  }
  out.width = info.width;
  out.height = info.height;
  out.pixelFormatLastByte = info.pixelFormat[15];
  out.alpha = info.alpha;
  out.imageOffset = info.imageOffset;
  out.imageBytes = info.imageBytes;
  out.alphaOffset = info.alphaOffset;
  out.alphaBytes = info.alphaBytes;
  // The staging buffer was sized from the payload header; a container
  // describing another image would be decoded past it.
  uint8_t guid[16];
  jxr::PixelFormatGuid(uint8_t(request.pixelFormatLastByte), guid);
  // The library's writer records the alpha image's byte count as if it ran to
  // the end of the file from offset 0, so only its offset is held to the payload.
  const bool inside = info.imageBytes <= io.size && info.imageOffset <= io.size - info.imageBytes &&
                      info.alphaOffset <= io.size && info.alphaBytes <= io.size;
  out.inside = inside;
  if (!inside || info.width != request.imageWidth || info.height != request.imageHeight ||
      std::memcmp(guid, info.pixelFormat, 16) != 0 || info.alpha != (request.alphaPlane != 0)) {
    out.step = LibraryStep::Mismatch;
    return out;
  }
  r = decoder.Decode(staging, request.stagingStride);
  if (!r.ok()) {
    out.step = LibraryStep::ReadImage;
    out.code = r.code;
  }
  return out;
}

}  // namespace JXRCodec
