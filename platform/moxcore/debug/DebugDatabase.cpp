/*
 * Keeps text settings in one process-wide map, filled from a file when Instance is first called
 * and changed by the setters afterwards. One mutex guards both the map and the change count, so a
 * reader can compare counts to notice that entries may have moved on.
 */
#include "moxcore/debug/DebugDatabase.h"

#include <cstdlib>
#include <fstream>

namespace moxcore::debug {

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

DebugDatabase* DebugDatabase::Instance() {
  static DebugDatabase* db = new DebugDatabase;  // lives until exit, used from any thread
  return db;
}

DebugDatabase::DebugDatabase() {
  const char* path = std::getenv("ZELMEDIA_DEBUG_DB");
  if (!path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so "a = b=c" stores "b=c" under "a". Lines without one are skipped,
    // and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    mEntries[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
}

std::string DebugDatabase::GetEntry(const std::string& key, const std::string& def) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEntries.find(key);
  return it == mEntries.end() ? def : it->second;
}

void DebugDatabase::SetEntry(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries[key] = value;
  // Counts even when the value is the same as before; RemoveEntry counts only if the key existed.
  ++mChangeCount;
}

void DebugDatabase::RemoveEntry(const std::string& key) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mEntries.erase(key)) ++mChangeCount;
}

void DebugDatabase::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.clear();
  ++mChangeCount;
}

uint32_t DebugDatabase::GetChangeCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mChangeCount;
}

}  // namespace moxcore::debug
