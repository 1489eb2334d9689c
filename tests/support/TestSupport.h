#pragma once
// Trace capture, assertion counting, temporary folders and bounded waits for
// every test folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/RepeatedTrace.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/trace/Trace.h"

namespace zeltest {

class TraceCapture {
 public:
  explicit TraceCapture(const char* spec = "*=8") {
    // Each capture sees lines as a fresh process would, none held back yet.
    ZelMedia::RepeatedTrace::ForgetForTesting();
    moxcore::trace::SetSink(
        [this](const std::string& category, int level, const std::string& line) {
          std::lock_guard<std::mutex> lock(mMutex);
          mLines.push_back({category, level, line});
        });
    moxcore::trace::Configure(spec);
  }
  ~TraceCapture() {
    moxcore::trace::Configure("");
    moxcore::trace::SetSink(nullptr);
  }
  // Lines of the category (any when empty) and level (any when < 0) holding text.
  size_t Count(const std::string& text, const std::string& category = "", int level = -1) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& l : mLines)
      if ((category.empty() || l.category == category) && (level < 0 || l.level == level) &&
          l.line.find(text) != std::string::npos)
        ++n;
    return n;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines.size();
  }
  // Starts afresh, as the constructor does.
  void Clear() {
    ZelMedia::RepeatedTrace::ForgetForTesting();
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
  }

 private:
  struct Line {
    std::string category;
    int level;
    std::string line;
  };
  mutable std::mutex mMutex;
  std::vector<Line> mLines;
};

class AssertionCapture {
 public:
  AssertionCapture() {
    moxcore::debug::SetAssertionHandler([this](const moxcore::debug::AssertionReport& r) {
      std::lock_guard<std::mutex> lock(mMutex);
      mReports.push_back(r);
    });
  }
  ~AssertionCapture() { moxcore::debug::SetAssertionHandler(nullptr); }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports.size();
  }
  moxcore::debug::AssertionReport Last() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports.empty() ? moxcore::debug::AssertionReport{} : mReports.back();
  }
  size_t CountMessage(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& r : mReports) n += r.message == message;
    return n;
  }
  size_t CountCondition(const std::string& condition) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& r : mReports) n += r.condition == condition;
    return n;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<moxcore::debug::AssertionReport> mReports;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    mPath = std::filesystem::temp_directory_path() /
            ("zeltest-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(mPath);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

// Polls a condition until it holds or the time-out passes. The default bound
// lies far above any normal wait, so that on a loaded machine only a condition
// that never comes true fails; the failure says how long it waited.
inline ::testing::AssertionResult WaitUntil(
    const std::function<bool()>& cond,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      if (cond()) break;
      return ::testing::AssertionFailure()
             << "the condition still did not hold after " << timeout.count() / 1000.0 << " s";
    }
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zeltest
