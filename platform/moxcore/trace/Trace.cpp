/*
 * Keeps the process-wide trace levels and sends formatted lines to a sink or to standard error.
 * The settings sit in one Config under its mutex; the generation counter is atomic, so trace sites
 * can check for a change without taking the lock. The environment is read at the first query,
 * unless Configure has run before it. Write does not test the level itself, so callers ask first.
 */
#include "moxcore/trace/Trace.h"

#include <unistd.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace moxcore::trace {

namespace {
struct Config {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> levels;
  int defaultLevel = -1;
  // Writers hold a copy while they call it, so a replaced sink can be waited out.
  std::shared_ptr<const Sink> sink;
  std::condition_variable sinkReleased;
  // Differs from the 0xFFFFFFFF a Channel starts with, so a new site asks IsEnabled on its first
  // use.
  std::atomic<uint32_t> generation{1};
  bool loaded = false;
};

Config& Cfg() {
  static Config* c = new Config;  // never destroyed: traces may run during exit
  return *c;
}

// Replaces all levels. "ZelCluster=5,*=3" leaves ZelCluster at 5 and every other category at 3; an
// item without '=' is skipped, and a value that is no number counts as 0, as atoi reads it.
void ParseLocked(Config& c, std::string_view spec) {
  c.levels.clear();
  c.defaultLevel = -1;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = spec.substr(pos, comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string key(item.substr(0, eq));
      int lvl = std::atoi(std::string(item.substr(eq + 1)).c_str());
      if (key == "*")
        c.defaultLevel = lvl;
      else
        c.levels[key] = lvl;
    }
    pos = comma + 1;
  }
}

void EnsureLoaded(Config& c) {
  if (c.loaded) return;
  c.loaded = true;
  if (const char* env = std::getenv("ZELMEDIA_TRACE")) ParseLocked(c, env);
}
}  // namespace

bool IsEnabled(std::string_view category, int level) {
  Config& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mutex);
  EnsureLoaded(c);
  auto it = c.levels.find(category);
  int limit = it != c.levels.end() ? it->second : c.defaultLevel;
  return level <= limit;
}

void Write(std::string_view category, int level, std::string_view text) {
  std::string line = "<" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "> <" +
                     std::string(category) + "> <" + std::to_string(level) + "> " +
                     std::string(text);
  Config& c = Cfg();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    sink = c.sink;
  }
  if (sink) {
    (*sink)(std::string(category), level, line);
    // The copy is dropped under the mutex so that SetSink cannot miss the wake-up between its
    // count check and its sleep.
    std::lock_guard<std::mutex> lock(c.mutex);
    sink.reset();
    c.sinkReleased.notify_all();
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void Configure(std::string_view spec) {
  Config& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.loaded = true;
  ParseLocked(c, spec);
  c.generation.fetch_add(1);
}

void SetSink(Sink sink) {
  Config& c = Cfg();
  std::unique_lock<std::mutex> lock(c.mutex);
  // With the member moved out, the other references to old are copies held by running Write calls,
  // so a count of 1 means they are done.
  std::shared_ptr<const Sink> old = std::move(c.sink);
  if (sink) c.sink = std::make_shared<const Sink>(std::move(sink));
  // Whoever replaces a sink may destroy what it writes into: no call of the old
  // one may still be running on another thread when this returns.
  if (old) c.sinkReleased.wait(lock, [&] { return old.use_count() == 1; });
}

uint32_t ConfigurationGeneration() { return Cfg().generation.load(std::memory_order_relaxed); }

}  // namespace moxcore::trace
