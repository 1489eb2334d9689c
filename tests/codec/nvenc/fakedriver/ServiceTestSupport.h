#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/h264/H264StreamHeader.h"
#include "codec/nvenc/NVidiaH264Encoder.h"
#include "codec/nvenc/NVidiaH264Service.h"
#include "fakes/nvidia/FakeNvidia.h"
#include "kw/VideoFrame.h"

namespace fakedriver {

const FakeNvidiaControlTable& Fake();
inline FakeNvidiaScript& Script() { return *Fake().Script(); }
inline const FakeNvidiaCounters& Counters() { return *Fake().Counters(); }
inline NVidiaH264Codec::Service& S() { return NVidiaH264Codec::Service::Instance(); }

// n devices, each a copy of device 0.
void SetDevices(int n);
// Makes the named function answer status on its n-th call.
void FailCall(const char* function, int32_t call, int32_t status);

// Shuts the service down, checks that nothing is alive and every call was
// balanced, and resets the driver for the next case.
void ResetDriver();

// Lines of the encoder's trace category, every level up to 5.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  bool Has(const std::string& text) const;
  std::vector<std::string> Lines() const;
};

// Every case starts on a reset driver with the service down and a kernel
// folder of its own, and must leave nothing alive and every call balanced.
class FakeDriverCase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the kernel file of the given size into the executable folder.
  void WriteKernelFile(size_t bytes, bool withKernel = true);

  std::string mExecutableDir;
};

// A planar 4:2:0 frame of moving content with its planes.
struct PlanarFrame {
  Olm::InterfaceRef<Kw::IVideoFrame> frame;
  uint8_t* planes[3] = {};
  int32_t strides[3] = {};
};
PlanarFrame MakePlanarFrame(int32_t width, int32_t height, int index);

H264EncoderSettings MakeSettings(int32_t width, int32_t height, int32_t gopSize,
                                 int32_t bitRate = 4000000, int32_t frameRate = 30);

// One GOP through an encoder that already holds a session.
struct GOP {
  Olm::Result start = -1, frames = 0, finish = -1;
  std::vector<uint8_t> payload;
  std::vector<PlanarFrame> sources;
};
GOP EncodeGOP(NVidiaH264Codec::Encoder& encoder, const H264EncoderSettings& s, int count,
              uint32_t capacity = 4u << 20, int firstIndex = 0);

// Makes the H.264 engine decode on the caller's thread: the race detector cannot
// see the decoder library's own threads synchronise.
void DecodeOnCallerThread();

// Decodes the payload with the H.264 engine; every frame must match its own
// source above the floor, and there must be exactly as many.
void ExpectDecodesTo(const std::vector<uint8_t>& payload, const std::vector<PlanarFrame>& sources,
                     double floor = 30.0);

}  // namespace fakedriver
