#pragma once
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace moxcore::trace {

// Traces are enabled per category and level by ZELMEDIA_TRACE, for example
// "ZelCluster=5,*=5": a line is written when its level is at most the one set
// for its category (or for "*"). Lines go to standard error unless a sink is set.
bool IsEnabled(std::string_view category, int level);

// Writes "<thread id> <category> <level> text".
void Write(std::string_view category, int level, std::string_view text);

// Replaces the process-wide configuration (the same syntax as ZELMEDIA_TRACE).
void Configure(std::string_view spec);

// A sink receives whole formatted lines; an empty function restores standard error.
// SetSink returns once no other thread is still inside the sink it replaced, so
// the caller may then destroy what that sink wrote into (it must not be called
// from inside a sink).
using Sink = std::function<void(const std::string& category, int level, const std::string& line)>;
void SetSink(Sink sink);

// Bumped whenever the configuration changes, so cached enablement is re-read.
uint32_t ConfigurationGeneration();

// A trace site: caches whether its category and level are enabled.
class Channel {
 public:
  Channel(const char* category, int level) : mCategory(category), mLevel(level) {}
  bool Enabled() const {
    uint32_t gen = ConfigurationGeneration();
    if (mGeneration.load(std::memory_order_relaxed) != gen) {
      mEnabled.store(IsEnabled(mCategory, mLevel), std::memory_order_relaxed);
      mGeneration.store(gen, std::memory_order_relaxed);
    }
    return mEnabled.load(std::memory_order_relaxed);
  }
  void Write(std::string_view text) const {
    if (Enabled()) moxcore::trace::Write(mCategory, mLevel, text);
  }
  const char* Category() const { return mCategory; }
  int Level() const { return mLevel; }

 private:
  const char* mCategory;
  int mLevel;
  mutable std::atomic<uint32_t> mGeneration{0xFFFFFFFFu};
  mutable std::atomic<bool> mEnabled{false};
};

}  // namespace moxcore::trace

// MOX_TRACE("ZelCluster", 5, "text " << value): the stream expression is only
// evaluated when the site is enabled.
#define MOX_TRACE(category, level, expr)                                   \
  do {                                                                     \
    static ::moxcore::trace::Channel mox_trace_site_(category, level);     \
    if (mox_trace_site_.Enabled()) {                                       \
      std::ostringstream mox_trace_os_;                                    \
      mox_trace_os_ << expr;                                               \
      ::moxcore::trace::Write(category, level, mox_trace_os_.str());       \
    }                                                                      \
  } while (0)
