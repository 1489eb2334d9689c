#pragma once
// Calls to be made after a delay, on a thread of their own; the cluster uses
// it for its reconnection back-off and its connection-step time-outs. A call
// should be short: it holds up the calls due after it.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Export.h"

namespace ZelMedia {

class ZELMEDIA_EXPORT DelayedCalls {
 public:
  DelayedCalls();
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Ignored once stopped.
  void After(std::chrono::milliseconds delay, std::function<void()> call);
  // Drops the calls not yet made and waits for one being made, unless it is
  // the caller's own (a call may end the object that owns this).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> mState;
  std::thread mThread;
};

}  // namespace ZelMedia
