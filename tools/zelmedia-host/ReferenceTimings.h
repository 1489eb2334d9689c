#pragma once
// The references the harness times its node roads against, taken in the same
// run on the same bytes: what the simulator spent making a payload, a round
// trip on its control port, and a direct decode of the payload with the
// library's codec factories, as a host that fetched the bytes itself would.
#include <cstdint>
#include <string>
#include <vector>

namespace zelhost {

// The simulator hands payloads over as hex text; empty for text that is not.
std::vector<uint8_t> BytesFromHex(const std::string& hex);

double Median(std::vector<double> values);

struct DecodeFigure {
  double ms = 0;  // median over the runs
  int frames = 0;
  std::string problem;  // empty when every run decoded
};

// `ZelCodec::CreateVideoFrameCodec` on the payload and `DecompressVideoFrame`.
DecodeFigure DecodeFrameDirectly(const std::vector<uint8_t>& payload, int runs = 3);
// `ZelCodec::CreateVideoGOPCodec_mcH264` and the GOP's `frames` frames.
DecodeFigure DecodeGOPDirectly(const std::vector<uint8_t>& payload, int frames, int runs = 3);

// One node road against the sum of what it cannot do without.
struct RoadFigure {
  std::string what;
  double roadMs = 0;
  double rpcMs = 0;     // one control-RPC round trip to the simulator
  double nodeMs = 0;    // the simulator drawing and coding the payload
  double decodeMs = 0;  // the direct decode of the same payload
  double ReferenceMs() const { return rpcMs + nodeMs + decodeMs; }
  double Ratio() const { return ReferenceMs() > 0 ? roadMs / ReferenceMs() : 0; }
  // The same figure for one of `frames` frames.
  RoadFigure PerFrame(int frames, const std::string& name) const;
};

// The table's lines: road, reference, ratio and the reference's parts.
std::vector<std::string> RoadTableLines(const std::vector<RoadFigure>& roads);

}  // namespace zelhost
