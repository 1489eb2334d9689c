/*
 * Limits each kind of trace line to one per interval across the process, counting refused lines in
 * a mutex-guarded table and reporting that count with the next admitted line.
 */
#include "cluster/RepeatedTrace.h"

#include <chrono>
#include <map>
#include <mutex>

namespace ZelMedia {
namespace {

constexpr std::chrono::seconds kInterval(1);

struct Kind {
  std::chrono::steady_clock::time_point lastWritten;
  uint64_t skipped = 0;
};

struct Table {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, Kind, std::less<>> kinds;
};

Table& Kinds() {
  static auto* table = new Table();  // lines may still be written during exit
  return *table;
}

}  // namespace

bool RepeatedTrace::Admit(std::string_view kind, std::string& note) {
  const auto now = std::chrono::steady_clock::now();
  Table& table = Kinds();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.kinds.find(kind);
  if (it == table.kinds.end()) {
    table.kinds.emplace(std::string(kind), Kind{now, 0});
    note.clear();
    return true;
  }
  Kind& k = it->second;
  // Refusals leave lastWritten alone, so a steady flood still gets through: of lines at 0, 0.4,
  // 0.9 and 1.0 seconds, the last is written and reports 2 skipped.
  if (now - k.lastWritten < kInterval) {
    k.skipped++;
    return false;
  }
  note = k.skipped ? " (" + std::to_string(k.skipped) + " more like it not written since the last)"
                   : std::string();
  k.lastWritten = now;
  k.skipped = 0;
  return true;
}

void RepeatedTrace::ForgetForTesting() {
  Table& table = Kinds();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.kinds.clear();
}

}  // namespace ZelMedia
