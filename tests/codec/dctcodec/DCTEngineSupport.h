#pragma once
// Pictures in the engine's layouts, and the encode and decode drivers the tests share.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "codec/dct/DCTCodec.h"

namespace DCTTest {

// A picture in one of the engine's layouts, with guard bytes around every plane.
struct Picture {
  int layout = 0, width = 0, height = 0;
  std::vector<uint8_t> storage[3];
  int32_t pitch[3] = {0, 0, 0};
  int64_t offset[3] = {0, 0, 0};
  int lines[3] = {0, 0, 0};
  int rowBytes[3] = {0, 0, 0};

  Picture(int layout, int width, int height);
  uint8_t* plane(int p) { return storage[p].empty() ? nullptr : storage[p].data() + offset[p]; }
  void Planes(uint8_t* planes[3], int32_t pitches[3]);
  // Smooth texture with an edge, and a pattern of alternating lines when `comb`.
  void FillTexture(uint32_t seed, bool comb = false);
  void FillNoise(uint32_t seed);
  bool GuardsIntact() const;
  // PSNR over the picture's bytes (all channels) against another of the same layout.
  double Psnr(const Picture& other) const;
};

struct CollectingCallback : DCTCodec::t_callback {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pieces;
  Olm::Result Deliver(const void* data, int32_t length) override;
};

struct Encoded {
  Olm::Result result = 0;
  std::vector<uint8_t> stream;
};

// Runs the engine on `workers` threads of the test's own.
Olm::Result RunWorkers(int workers, const std::function<Olm::Result(int)>& piece);

Encoded Encode(Picture& pic, int format, int quality, int interlaced = 0, int mbaff = 0,
               int workers = 1, int32_t limit = 0, DCTCodec::t_callback* callback = nullptr);
Olm::Result Decode(const std::vector<uint8_t>& stream, Picture& out, int workers = 1,
                   int overlay = 0);
// Segment bytes of a stream keyed by row.
std::map<int, std::vector<uint8_t>> SegmentsByRow(const std::vector<uint8_t>& stream);
// The segments' offsets in stream order.
std::vector<size_t> SegmentOffsets(const std::vector<uint8_t>& stream);

}  // namespace DCTTest
