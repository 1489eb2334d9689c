#pragma once
// The host's render context of a request.
#include <cstdint>

// Signed; -1 when no intent is known.
using pkRenderIntent = int32_t;
inline constexpr pkRenderIntent kRenderIntent_None = -1;

struct pkRenderContext {
  pkRenderIntent intent = kRenderIntent_None;
  double ratio = 1.0;
  double rate = 0.0;

  friend bool operator==(const pkRenderContext& a, const pkRenderContext& b) {
    return a.intent == b.intent && a.ratio == b.ratio && a.rate == b.rate;
  }
};
