#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace moxcore::debug {

// Text switches with defaults. Seeded once from the key=value file named by
// ZELMEDIA_DEBUG_DB; tests set entries directly.
class DebugDatabase {
 public:
  static DebugDatabase* Instance();

  // The entry's text, or the default when it was never set.
  std::string GetEntry(const std::string& key, const std::string& defaultValue);
  void SetEntry(const std::string& key, const std::string& value);
  void RemoveEntry(const std::string& key);
  void Clear();
  // Moves on every change.
  uint32_t GetChangeCount() const;

 private:
  DebugDatabase();
  mutable std::mutex mMutex;
  std::map<std::string, std::string> mEntries;
  uint32_t mChangeCount = 1;
};

}  // namespace moxcore::debug
