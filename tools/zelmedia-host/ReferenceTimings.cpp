/*
 * Times decoding done straight through the codec, for one frame or a whole GOP, and prints road
 * timings beside the reference they are measured against. Both decode functions hand their work to
 * one timing helper, which repeats it, stops at the first problem and reduces the times to a
 * median. Codec failures come back as text in the figure, so a caller must look at the problem
 * before using the time.
 */
#include "ReferenceTimings.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "codec/ZelCodec.h"
#include "kw/VideoFrame.h"

namespace zelhost {

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs `decode` (run number, problem -> frames decoded) `runs` times; the
// median time.
template <class Decode>
DecodeFigure Timed(int runs, Decode decode) {
  // The frame count is that of the last run made. A failing run ends the loop but its time still
  // enters the median.
  DecodeFigure figure;
  std::vector<double> times;
  for (int i = 0; i < runs && figure.problem.empty(); ++i) {
    const auto start = Clock::now();
    figure.frames = decode(i, figure.problem);
    times.push_back(MillisecondsSince(start));
  }
  figure.ms = Median(times);
  return figure;
}

}  // namespace

std::vector<uint8_t> BytesFromHex(const std::string& hex) {
  // An odd length or a character that is not a hex digit gives an empty result, the same as empty
  // input; both decode functions answer that with "no payload".
  if (hex.size() % 2 != 0) return {};
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    // The first digit is the high half: "1f" gives 1 << 4 | 15, which is 31.
    out[i] = uint8_t(high << 4 | low);
  }
  return out;
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 10, 2} gives 2.5, and no values
// give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  // Of an even count, the mean of the middle two: of two GOPs, not the slower.
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

DecodeFigure DecodeFrameDirectly(const std::vector<uint8_t>& payload, int runs) {
  if (payload.empty() || payload.size() > size_t(INT_MAX)) return {0, 0, "no payload"};
  // Decoding writes the decoded pixel format into the buffer's header, so
  // each run has its own copy of the bytes as they came.
  runs = std::max(1, runs);
  // The copies are made before timing starts, so their cost stays out of the figures; creating the
  // codec is part of each run.
  std::vector<std::vector<uint8_t>> copies(size_t(runs), payload);
  return Timed(runs, [&](int run, std::string& problem) {
    std::vector<uint8_t>& bytes = copies[size_t(run)];
    auto codec = ZelCodec::CreateVideoFrameCodec(bytes.data(), int(bytes.size()));
    Olm::InterfaceRef<Kw::IVideoFrame> frame;
    if (!codec) {
      problem = "no codec for the payload";
    } else if (Olm::Result r =
                   codec->DecompressVideoFrame(&frame, bytes.data(), uint32_t(bytes.size()), false);
               r < 0 || !frame) {
      problem = "DecompressVideoFrame failed";
    }
    return problem.empty() ? 1 : 0;
  });
}

DecodeFigure DecodeGOPDirectly(const std::vector<uint8_t>& payload, int frames, int runs) {
  if (payload.empty() || payload.size() > UINT32_MAX) return {0, 0, "no payload"};
  return Timed(std::max(1, runs), [&](int, std::string& problem) {
    auto codec = ZelCodec::CreateVideoGOPCodec_mcH264();
    if (!codec || codec->DecompressStart(payload.data(), uint32_t(payload.size()), nullptr, nullptr,
                                         nullptr) < 0) {
      problem = "DecompressStart failed";
      return 0;
    }
    // On failure this is both the number of frames decoded so far and the zero-based index of the
    // one that failed.
    int decoded = 0;
    for (; decoded < frames; ++decoded) {
      Olm::InterfaceRef<Kw::IVideoFrame> frame;
      if (codec->DecompressFrame(&frame) < 0 || !frame) {
        problem = "DecompressFrame failed at frame " + std::to_string(decoded);
        break;
      }
    }
    // Finishing is attempted after a full set of frames, so its error cannot replace an earlier
    // one.
    if (problem.empty() && codec->DecompressFinish() < 0) problem = "DecompressFinish failed";
    return decoded;
  });
}

// Divides all four times alike: 48 ms over 24 frames becomes 2 ms. A count below 1 is treated as
// 1.
RoadFigure RoadFigure::PerFrame(int frames, const std::string& name) const {
  const double n = std::max(1, frames);
  return {name, roadMs / n, rpcMs / n, nodeMs / n, decodeMs / n};
}

std::vector<std::string> RoadTableLines(const std::vector<RoadFigure>& roads) {
  std::vector<std::string> lines;
  char line[256];
  std::snprintf(line, sizeof line, "%-36s %9s %9s %6s   %s", "node road", "road ms", "ref ms",
                "ratio", "reference = RPC round trip + node payload + direct decode");
  lines.push_back(line);
  for (const auto& r : roads) {
    // The widths repeat those of the heading so that the columns line up. A name over 36
    // characters pushes its row to the right, and snprintf cuts a line at 255 characters.
    std::snprintf(line, sizeof line, "%-36s %9.2f %9.2f %6.2f   %.3f + %.2f + %.2f", r.what.c_str(),
                  r.roadMs, r.ReferenceMs(), r.Ratio(), r.rpcMs, r.nodeMs, r.decodeMs);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zelhost
