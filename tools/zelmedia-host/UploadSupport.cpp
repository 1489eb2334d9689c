/*
 * Works out pause and kill points, formats the progress bar and keeps the upload's state on disk.
 * A threshold is parsed into a byte count or into whole millionths of a percent, and the latter
 * become a byte position once the total is known. For the bar, a caller feeds RateWindow, asks
 * ProgressThrottle whether a line is due and then formats it. The state is written as JSON and
 * read back by a parser that requires each key the writer sets, so the two must change together.
 */
#include "UploadSupport.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"

namespace zelhost {

namespace ms = moxcore::serialization;

namespace {

constexpr int kBarCells = 20;
constexpr uint64_t kMillion = 1000000;
constexpr auto kMinRedraw = std::chrono::milliseconds(100);
// A state file lists one folder's files; anything far larger is not one.
constexpr size_t kMaxStateBytes = 64u << 20;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

uint64_t UploadThreshold::BytesOf(uint64_t total) const {
  if (!percent) return bytes;
  // In whole numbers, so "60%" names the same byte on every machine.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(total) * millionths;
  // This is 100% in millionths of a percent. At that share the product above would overflow 64
  // bits from about 184 GB on, hence the 128.
  const unsigned __int128 whole = 100 * kMillion;
  // Rounds up: 30% of 1001 bytes is 300.3 and gives 301, while 100% gives the total itself.
  return uint64_t((scaled + whole - 1) / whole);
}

std::string UploadThreshold::Text() const {
  if (!percent) return std::to_string(bytes);
  char text[32];
  std::snprintf(text, sizeof text, "%g%%", share);
  return text;
}

std::optional<UploadThreshold> ParseUploadThreshold(std::string_view text) {
  UploadThreshold t;
  if (!text.empty() && text.back() == '%') {
    std::string_view number = text.substr(0, text.size() - 1);
    const size_t dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
    // A dot needs digits on both sides, so ".5%" and "5.%" are refused, as are signs and
    // exponents.
    if (!AllDigits(whole) || (dot != std::string_view::npos && !AllDigits(fraction)) ||
        whole.size() > 3)
      return std::nullopt;
    t.percent = true;
    t.share = std::stod(std::string(number));
    if (t.share > 100) return std::nullopt;
    t.millionths = std::stoull(std::string(whole)) * kMillion;
    uint64_t unit = kMillion;
    // Each digit is worth a tenth of the one before: "12.5%" gives 12000000 + 5 * 100000 =
    // 12500000. Digits past the sixth are dropped.
    for (char c : fraction.substr(0, 6)) t.millionths += uint64_t(c - '0') * (unit /= 10);
    return t;
  }
  // Any number of nineteen digits fits in 64 bits and some of twenty do not, so stoull cannot
  // overflow here.
  if (!AllDigits(text) || text.size() > 19) return std::nullopt;
  t.bytes = std::stoull(std::string(text));
  return t;
}

// Rounds down, so 100 appears only when everything is done: 999 of 1000 gives 99.
int PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  return int(static_cast<unsigned __int128>(done) * 100 / total);
}

std::string FormatProgressLine(uint64_t done, uint64_t total, const std::string& file,
                               double bytesPerSecond) {
  const uint64_t shown = done > total ? total : done;
  // 30 of 100 fills 6 of the 20 cells. As shown is capped at total, the number of dashes below
  // cannot go negative.
  const int cells = total == 0 ? 0 : int(static_cast<unsigned __int128>(shown) * kBarCells / total);
  std::string bar =
      "[" + std::string(size_t(cells), '#') + std::string(size_t(kBarCells - cells), '-') + "]";
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %3d%%  %.1f / %.1f MiB  ", PercentOf(shown, total),
                double(shown) / kMiB, double(total) / kMiB);
  // RateWindow::Add returns -1 while it has a single sample, and the rate is then left out.
  if (bytesPerSecond < 0) return bar + numbers + file;
  char rate[32];
  std::snprintf(rate, sizeof rate, "  %.1f MiB/s", bytesPerSecond / kMiB);
  return bar + numbers + file + rate;
}

// Returning true records the line as drawn, so the caller has to draw it. The last line is exempt
// from the 100 ms limit, and after it nothing more is due.
bool ProgressThrottle::Due(Clock::time_point now, uint64_t done, uint64_t total) {
  if (total == 0 || mDrewLast) return false;
  const bool last = done >= total;
  const bool soon = mDrewAny && now - mLast < kMinRedraw;
  if (!last && soon) return false;
  if (!mInPlace) {
    // Without redrawing in place, a line comes once per ten percent: after one at 37%, 39% stays
    // silent and 40% prints. A finished upload reaches decile 10, above the earlier ones.
    const int decile = PercentOf(done, total) / 10;
    if (decile <= mLastDecile) return false;
    mLastDecile = decile;
  }
  mDrewAny = true;
  mDrewLast = last;
  mLast = now;
  return true;
}

double RateWindow::Add(Clock::time_point now, uint64_t done) {
  mSamples.emplace_back(now, done);
  // Drops the oldest sample while the next one is itself a second old. With samples at 0, 0.4 and
  // 1.0 s, a call at 1.5 s drops the first and measures over 1.1 s.
  while (mSamples.size() > 2 && now - mSamples[1].first >= std::chrono::seconds(1))
    mSamples.pop_front();
  if (mSamples.size() < 2) return -1;
  const auto& [then, before] = mSamples.front();
  const double seconds = std::chrono::duration<double>(now - then).count();
  // Two samples at the same instant would divide by zero, and a count that went back would wrap as
  // unsigned.
  if (seconds <= 0 || done < before) return 0;
  return double(done - before) / seconds;
}

// ---- the state file --------------------------------------------------------

std::string WriteUploadStateText(const UploadState& state) {
  ms::VariantPtr o = ms::MakeObject();
  ms::AddToObject(o, "transfer", ms::MakeValue(state.transferGuid));
  ms::AddToObject(o, "locator", ms::MakeValue(state.locatorID));
  ms::AddToObject(o, "job", ms::MakeValue(state.jobURL));
  ms::AddToObject(o, "folder", ms::MakeValue(state.folder));
  ms::AddToObject(o, "asset", ms::MakeValue(state.asset));
  ms::VariantPtr files = ms::MakeArray();
  for (const auto& f : state.files) {
    ms::VariantPtr e = ms::MakeObject();
    ms::AddToObject(e, "path", ms::MakeValue(f.path));
    ms::AddToObject(e, "size", ms::MakeValue(f.size));
    ms::AddToObject(e, "modified", ms::MakeValue(f.modifiedMicros));
    ms::AddToObject(e, "baseFile", ms::MakeValue(f.baseFile));
    ms::AppendToArray(files, e);
  }
  ms::AddToObject(o, "files", files);
  return ms::GetJSONUTF8String(*o) + "\n";
}

std::optional<UploadState> ParseUploadState(std::string_view text, std::string& error) {
  try {
    ms::VariantPtr root = ms::JSONParse(text);
    if (!root || !ms::IsObject(*root)) {
      error = "not a JSON object";
      return std::nullopt;
    }
    // Throws for a missing key, as any_cast does for a value of another type; the catch at the end
    // turns both into error and nullopt.
    auto member = [&](const ms::VariantPtr& in, const char* key) {
      ms::VariantPtr v = ms::GetVariantInObject(*in, key);
      if (!v) throw std::invalid_argument(std::string("\"") + key + "\" is missing");
      return v;
    };
    auto string = [&](const ms::VariantPtr& in, const char* key) {
      return boost::any_cast<const std::string&>(*member(in, key));
    };
    UploadState s;
    s.transferGuid = string(root, "transfer");
    s.locatorID = string(root, "locator");
    // May be empty, as in the state of a run that ended before the node named a job.
    s.jobURL = string(root, "job");
    s.folder = string(root, "folder");
    s.asset = string(root, "asset");
    moxcore::utility::Guid guid;
    // Upload::Run parses this text again without looking at the result, so a bad one has to stop
    // here.
    if (!moxcore::utility::Guid::TryParse(s.transferGuid, guid) || guid.IsNull()) {
      error = "\"transfer\" is not a transfer Guid";
      return std::nullopt;
    }
    if (s.locatorID.empty()) {
      error = "\"locator\" is empty";
      return std::nullopt;
    }
    ms::VariantPtr files = member(root, "files");
    if (!ms::IsArray(*files) || ms::AsArray(*files).empty()) {
      error = "\"files\" is not a list of files";
      return std::nullopt;
    }
    for (const auto& e : ms::AsArray(*files)) {
      if (!e || !ms::IsObject(*e)) {
        error = "an entry of \"files\" is not an object";
        return std::nullopt;
      }
      UploadStateFile f;
      f.path = string(e, "path");
      f.size = ms::GetUInt64(*member(e, "size"));
      f.modifiedMicros = ms::GetInt64(*member(e, "modified"));
      f.baseFile = boost::any_cast<bool>(*member(e, "baseFile"));
      if (f.path.empty() || f.path.front() != '/' || f.path.find('\0') != std::string::npos) {
        error = "a file's path is not an absolute path";
        return std::nullopt;
      }
      s.files.push_back(std::move(f));
    }
    return s;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The rename replaces the old file in one step, so a process killed midway leaves the old state or
// the new one under this name, not half of one. The temporary file lies beside it because rename
// does not work across file systems.
bool SaveUploadState(const std::string& path, const UploadState& state, std::string& error) {
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << WriteUploadStateText(state);
    // Buffered output may fail only when it is flushed, so the stream is tested after that.
    out.flush();
    if (!out) {
      error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<UploadState> LoadUploadState(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  // The last, short read fails but still delivers bytes: a file of 70000 comes as 65536 and 4464,
  // and the read after that finds none.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, size_t(in.gcount()));
    if (text.size() > kMaxStateBytes) {
      error = path + " is too large for a state file";
      return std::nullopt;
    }
  }
  auto state = ParseUploadState(text, error);
  if (!state) error = path + ": " + error;
  return state;
}

}  // namespace zelhost
