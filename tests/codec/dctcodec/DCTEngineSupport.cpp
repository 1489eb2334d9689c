/*
 * Supplies the pictures, worker threads and stream parsing that the codec tests share. A Picture
 * keeps each plane between guard bytes, so stray writes can be found after a run. Encode and
 * Decode each set up their own Codec, let RunWorkers pull segments until none is left, and finish
 * the job on the calling thread. SegmentOffsets walks the resulting stream, and SegmentsByRow
 * builds on it so that streams can be compared whatever order their segments were written in.
 */
#include "DCTEngineSupport.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace DCTTest {

namespace {
constexpr int kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Advances the caller's state modulo 2^32. The low 8 bits are dropped because they repeat after
// short periods in a generator of this kind.
uint32_t Next(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}
uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
}  // namespace

// Layout 0 has three planes with chroma halved and rounded up, so 37x35 gives 19x18 chroma. Other
// layouts use one packed plane.
Picture::Picture(int layout_, int width_, int height_)
    : layout(layout_), width(width_), height(height_) {
  int planes = layout == 0 ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    int bpp = layout == 0 ? 1 : (layout == 1 ? 2 : 4);
    int w = p ? (width + 1) / 2 : width;
    lines[p] = p ? (height + 1) / 2 : height;
    // Packed 4:2:2 rows hold whole pixel pairs.
    rowBytes[p] = layout == 1 ? 4 * ((w + 1) / 2) : w * bpp;
    // An odd pitch keeps the unaligned paths in use.
    pitch[p] = rowBytes[p] + 16 + 3;
    offset[p] = kGuard;
    // The guard value fills everything at first, including the 19 bytes after each row. The Fill
    // methods overwrite only the picture bytes, so the padding goes on serving as a guard.
    storage[p].assign(size_t(kGuard * 2 + int64_t(pitch[p]) * lines[p]), kGuardByte);
  }
}

void Picture::Planes(uint8_t* planes[3], int32_t pitches[3]) {
  for (int p = 0; p < 3; ++p) {
    planes[p] = plane(p);
    pitches[p] = pitch[p];
  }
}

// Smooth waves with a brightness step halfway across each row. The values stay between 68 and 218,
// so nothing is clipped. With comb set, odd lines are inverted, which makes the two fields differ
// strongly.
void Picture::FillTexture(uint32_t seed, bool comb) {
  for (int p = 0; p < 3; ++p) {
    if (storage[p].empty()) continue;
    for (int y = 0; y < lines[p]; ++y) {
      uint8_t* row = plane(p) + int64_t(y) * pitch[p];
      for (int x = 0; x < rowBytes[p]; ++x) {
        // In packed layouts the position within each 4-byte group selects the phase, so
        // neighbouring components get different patterns.
        int ch = layout == 0 ? p : x % 4;
        double v = 128 + 60 * std::sin((x + seed) * 0.05 + ch) * std::cos(y * 0.07 + ch);
        if (x > rowBytes[p] / 2) v += 30;
        if (comb && (y & 1)) v = 255 - v;
        row[x] = uint8_t(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
}

void Picture::FillNoise(uint32_t seed) {
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < lines[p] && !storage[p].empty(); ++y)
      for (int x = 0; x < rowBytes[p]; ++x)
        plane(p)[int64_t(y) * pitch[p] + x] = uint8_t(Next(seed));
}

// Checks the 64 bytes before and after each plane and the padding behind each row. Misplaced
// writes inside the picture area are not noticed here.
bool Picture::GuardsIntact() const {
  for (int p = 0; p < 3; ++p) {
    if (storage[p].empty()) continue;
    const auto& s = storage[p];
    for (int i = 0; i < kGuard; ++i)
      if (s[size_t(i)] != kGuardByte || s[s.size() - 1 - size_t(i)] != kGuardByte) return false;
    for (int y = 0; y < lines[p]; ++y)
      for (int x = rowBytes[p]; x < pitch[p]; ++x)
        if (s[size_t(offset[p] + int64_t(y) * pitch[p] + x)] != kGuardByte) return false;
  }
  return true;
}

// Pools the squared error of all planes, leaving out padding. The other picture is read with this
// one's offsets, so both must have the same layout and size. An error of 1 in each sample gives
// about 48.1 dB.
double Picture::Psnr(const Picture& o) const {
  double se = 0;
  int64_t n = 0;
  for (int p = 0; p < 3; ++p) {
    if (storage[p].empty()) continue;
    for (int y = 0; y < lines[p]; ++y)
      for (int x = 0; x < rowBytes[p]; ++x) {
        int64_t i = offset[p] + int64_t(y) * pitch[p] + x;
        double d = double(storage[p][size_t(i)]) - o.storage[p][size_t(i)];
        se += d * d;
        ++n;
      }
  }
  // Identical pictures would divide by zero, so they yield 99.0, which tests use to check for
  // exact equality.
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

Olm::Result CollectingCallback::Deliver(const void* data, int32_t length) {
  // Encoder workers may deliver at the same time, so the lock guards the vector; pieces are stored
  // in order of arrival.
  std::lock_guard<std::mutex> lock(mutex);
  auto p = static_cast<const uint8_t*>(data);
  pieces.emplace_back(p, p + length);
  return Olm::kSuccess;
}

// Calls piece until it reports that no segment is left. Worker 0 runs on the calling thread, so 4
// workers start 3 threads. A failure stops only the worker that met it, and the lowest-numbered
// worker's failure is returned.
Olm::Result RunWorkers(int workers, const std::function<Olm::Result(int)>& piece) {
  std::vector<Olm::Result> results(size_t(workers), Olm::kSuccess);
  auto run = [&](int t) {
    for (;;) {
      Olm::Result r = piece(t);
      if (r == DCTCodec::kStatusNoSegmentLeft) return;
      if (r != Olm::kSuccess) {
        // Each worker writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        results[size_t(t)] = r;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(run, t);
  run(0);
  for (auto& t : threads) t.join();
  for (auto r : results)
    if (r != Olm::kSuccess) return r;
  return Olm::kSuccess;
}

// A limit of 0 leaves the bitstream limit unset. On success the stream is cut to its real length;
// after a failed start or segment it keeps the full working size, so check result first.
Encoded Encode(Picture& pic, int format, int quality, int interlaced, int mbaff, int workers,
               int32_t limit, DCTCodec::t_callback* callback) {
  Encoded e;
  DCTCodec::Codec codec;
  int32_t threads = workers;
  if ((e.result = codec.InitializeEncoder(&threads, callback)) != Olm::kSuccess) return e;
  codec.SetEncoderQuality(quality, quality, quality);
  if (limit) codec.SetEncoderBitstreamLimit(limit);
  e.stream.assign(size_t(int64_t(pic.width) * pic.height * 8 + 4096), 0);
  uint8_t* planes[3];
  int32_t pitches[3];
  pic.Planes(planes, pitches);
  e.result = codec.EncodeStart(pic.layout, planes, pitches, pic.width, pic.height, e.stream.data(),
                               int32_t(e.stream.size()), format, interlaced, mbaff);
  if (e.result != Olm::kSuccess) return e;
  e.result = RunWorkers(workers, [&](int t) { return codec.EncodeSegment(t); });
  if (e.result != Olm::kSuccess) return e;
  codec.FinishEncode();
  uint32_t total;
  // The total at byte 8 is read after FinishEncode, once all workers have joined.
  std::memcpy(&total, e.stream.data() + 8, 4);
  e.stream.resize(total);
  return e;
}

Olm::Result Decode(const std::vector<uint8_t>& stream, Picture& out, int workers, int overlay) {
  DCTCodec::Codec codec;
  int32_t threads = workers;
  Olm::Result r = codec.InitializeDecoder(&threads);
  if (r != Olm::kSuccess) return r;
  codec.SetDecoderOverlay(overlay);
  uint8_t* planes[3];
  int32_t pitches[3];
  out.Planes(planes, pitches);
  r = codec.DecodeStart(stream.data(), int32_t(stream.size()), out.layout, planes, pitches,
                        out.width, out.height, false);
  if (r != Olm::kSuccess) return r;
  r = RunWorkers(workers, [&](int t) { return codec.DecodeSegment(t); });
  if (r != Olm::kSuccess) return r;
  // Runs after RunWorkers has joined its threads, so the rows on both sides of each boundary are
  // already decoded.
  return codec.SmoothRowBoundaries();
}

// Steps from one segment header to the next by the sizes stored in it. With sizes 100, 20 and 20
// and no field map, the segment at 24 is followed by one at 24 + 8 + 140 = 172.
std::vector<size_t> SegmentOffsets(const std::vector<uint8_t>& s) {
  std::vector<size_t> out;
  // A nonzero byte 19 means each segment carries a field map, whose length depends on the picture
  // width.
  size_t map =
      s[19] ? size_t(DCTCodec::FieldMapBytes(DCTCodec::MacroblocksPerRow(ReadU16(&s[12])))) : 0;
  for (size_t at = 24; at + 8 <= s.size();) {
    out.push_back(at);
    at += 8 + map + ReadU16(&s[at + 2]) + ReadU16(&s[at + 4]) + ReadU16(&s[at + 6]);
  }
  return out;
}

// Keys each segment, header included, by its row number. If a row number occurs twice, the later
// segment replaces the earlier one. The last segment runs to the end of the vector, so the stream
// must already be trimmed.
std::map<int, std::vector<uint8_t>> SegmentsByRow(const std::vector<uint8_t>& s) {
  std::map<int, std::vector<uint8_t>> out;
  auto offsets = SegmentOffsets(s);
  for (size_t i = 0; i < offsets.size(); ++i) {
    size_t end = i + 1 < offsets.size() ? offsets[i + 1] : s.size();
    out[ReadU16(&s[offsets[i]])].assign(s.begin() + long(offsets[i]), s.begin() + long(end));
  }
  return out;
}

}  // namespace DCTTest
