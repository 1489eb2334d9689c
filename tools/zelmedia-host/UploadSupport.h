#pragma once
// The parts of `zelmedia-host upload` that can go wrong without anyone
// noticing: the amounts given on the command line, the progress bar and its
// redraw rate, and the state file a resume starts from.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelhost {

// "--pause-at 30%" or "--kill-at 1048576": a share of the upload or a byte
// count, both counted over every byte of the upload, also those a resumed
// upload found already on the node.
struct UploadThreshold {
  bool percent = false;
  double share = 0;         // 0 to 100, with percent
  uint64_t millionths = 0;  // the share in millionths of a per cent: what counts
  uint64_t bytes = 0;       // without
  uint64_t BytesOf(uint64_t total) const;
  std::string Text() const;  // as given: "30%" or "1048576"
};
// nullopt for anything but digits, or digits with a fraction and '%' at most 100.
std::optional<UploadThreshold> ParseUploadThreshold(std::string_view text);

constexpr double kMiB = 1024.0 * 1024.0;
// [##########----------]  48%  70.6 / 147.3 MiB  clips/clip-02.y4m  312.4 MiB/s
// (without the rate while it is not known: below 0).
std::string FormatProgressLine(uint64_t done, uint64_t total, const std::string& file,
                               double bytesPerSecond);
int PercentOf(uint64_t done, uint64_t total);

// When the bar is drawn: on a terminal at most ten times a second, in place;
// otherwise one line each time the upload passes another 10 %, also at most
// ten a second. The last line (100 %) is always drawn once.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(bool inPlace) : mInPlace(inPlace) {}
  bool Due(Clock::time_point now, uint64_t done, uint64_t total);
  bool InPlace() const { return mInPlace; }

 private:
  bool mInPlace;
  bool mDrewAny = false;
  bool mDrewLast = false;
  Clock::time_point mLast;
  int mLastDecile = -1;
};

// Bytes a second over the last second of samples, so that a pause shows as a
// fall; below 0 until there are two samples.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  double Add(Clock::time_point now, uint64_t done);

 private:
  std::deque<std::pair<Clock::time_point, uint64_t>> mSamples;
};

struct UploadStateFile {
  std::string path;  // absolute, as the sender reads it
  uint64_t size = 0;
  int64_t modifiedMicros = 0;  // since 1970, as listed
  bool baseFile = false;
};

// What a resume needs of the first run.
struct UploadState {
  std::string transferGuid;  // Guid text
  std::string locatorID;
  std::string jobURL;  // empty until the node named the job
  std::string folder;
  std::string asset;  // PRODUCTION/VERSION/ASSET
  std::vector<UploadStateFile> files;
};

std::string WriteUploadStateText(const UploadState& state);
// nullopt, with the reason, for text that is not a state file of this tool.
std::optional<UploadState> ParseUploadState(std::string_view text, std::string& error);
// Under a temporary name beside the file, then renamed over it, so a reader
// (or a resume after a crash) sees the old state or the new, never half.
bool SaveUploadState(const std::string& path, const UploadState& state, std::string& error);
std::optional<UploadState> LoadUploadState(const std::string& path, std::string& error);

}  // namespace zelhost
