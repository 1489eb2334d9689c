/*
 * Checks upload support code that needs no network: threshold text turned into bytes, the progress
 * line, the throttle that decides when to draw it, the transfer rate, and the saved state an
 * upload resumes from. The throttle and the rate window take the time as an argument, so these
 * tests step through seconds without sleeping. Both keep state between calls, which makes the
 * order of calls within a test part of what is tested. The state tests share one sample: it is
 * saved and read back, and its text is then damaged one spot at a time to see each damage refused.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "UploadSupport.h"
#include "support/TestSupport.h"

namespace zelhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each row goes through the parser, and an accepted one also through BytesOf and Text, which must
// give back the exact text that was parsed. A plain count ignores the size of the upload: 1048576
// stays 1048576 even for 1000 bytes.
TEST(UploadThresholdTest, ReadsByteCountsAndSharesAndRefusesTheRest) {
  struct Row {
    const char* text;
    bool ok;
    bool percent;
    uint64_t of1000;  // the bytes it names in an upload of 1000 bytes
  };
  const Row rows[] = {
      {"0", true, false, 0},
      {"1048576", true, false, 1048576},
      {"30%", true, true, 300},
      {"12.5%", true, true, 125},
      {"0.1%", true, true, 1},
      {"100%", true, true, 1000},
      {"33.3%", true, true, 333},
      {"0%", true, true, 0},
      {"", false, false, 0},
      {"%", false, false, 0},
      {"-5", false, false, 0},
      {"101%", false, false, 0},
      {"1e3", false, false, 0},
      {" 5", false, false, 0},
      {"5 %", false, false, 0},
      {"1.%", false, false, 0},
      {".5%", false, false, 0},
      {"30%%", false, false, 0},
      {"99999999999999999999", false, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto t = ParseUploadThreshold(r.text);
    // The assertion ends the whole test on a mismatch, so the dereferences below are reached only
    // with a value present.
    ASSERT_EQ(t.has_value(), r.ok);
    if (!t) continue;
    EXPECT_EQ(t->percent, r.percent);
    EXPECT_EQ(t->BytesOf(1000), r.of1000);
    EXPECT_EQ(t->Text(), r.text);
  }
  // A share of a large upload lands on the byte it names, not a float's neighbour.
  EXPECT_EQ(ParseUploadThreshold("60%")->BytesOf(146768127), 88060877u);
}

TEST(ProgressLineTest, DrawsTheBarTheShareTheAmountsTheFileAndTheRate) {
  // Held in 64 bits so that the products below are computed in 64 bits as well.
  const uint64_t MiB = 1 << 20;
  // 70.6 of 147.3 is 47.9 %, shown as 47 because the share rounds down. The bar has 20 cells and
  // also rounds down: 47 % of 20 is 9.4, so 9 are filled.
  EXPECT_EQ(FormatProgressLine(uint64_t(70.6 * MiB), uint64_t(147.3 * MiB), "clips/clip-02.y4m",
                               312.4 * MiB),
            "[#########-----------]  47%  70.6 / 147.3 MiB  clips/clip-02.y4m  312.4 MiB/s");
  EXPECT_EQ(FormatProgressLine(0, 10 * MiB, "a.wav", 0),
            "[--------------------]   0%  0.0 / 10.0 MiB  a.wav  0.0 MiB/s");
  // A negative rate means that none is known and drops the field with its leading spaces, while
  // the rate of 0 above is printed.
  EXPECT_EQ(FormatProgressLine(10 * MiB, 10 * MiB, "a.wav", -1),
            "[####################] 100%  10.0 / 10.0 MiB  a.wav");
  // A byte short of the end is not yet 100 %, and more than the total shows as the total.
  EXPECT_EQ(PercentOf(10 * MiB - 1, 10 * MiB), 99);
  EXPECT_EQ(FormatProgressLine(12 * MiB, 10 * MiB, "a.wav", -1),
            "[####################] 100%  10.0 / 10.0 MiB  a.wav");
  // A total of 0 must give 0 % instead of a division by zero.
  EXPECT_EQ(FormatProgressLine(0, 0, "", -1), "[--------------------]   0%  0.0 / 0.0 MiB  ");
  // Totals beyond 2^64 / 100 do not overflow the share.
  EXPECT_EQ(PercentOf(UINT64_MAX / 2, UINT64_MAX), 49);
}

TEST(ProgressThrottleTest, OnATerminalAtMostTenDrawsASecondAndTheLastAlways) {
  ProgressThrottle t(true);
  const auto t0 = Clock::now();
  EXPECT_FALSE(t.Due(t0, 0, 0)) << "nothing to draw before the total is known";
  EXPECT_TRUE(t.Due(t0, 1, 100));
  EXPECT_FALSE(t.Due(t0 + milliseconds(50), 2, 100));
  EXPECT_FALSE(t.Due(t0 + milliseconds(99), 50, 100));
  // The interval runs from the last draw at t0. The refused calls at 50 and 99 ms do not restart
  // it, or this one would be refused too.
  EXPECT_TRUE(t.Due(t0 + milliseconds(100), 50, 100));
  EXPECT_TRUE(t.Due(t0 + milliseconds(101), 100, 100)) << "the end is drawn at once";
  EXPECT_FALSE(t.Due(t0 + milliseconds(900), 100, 100)) << "and only once";
}

// The steps are 150 ms apart, so the time limit never holds a line back and only the crossing of a
// tenth counts.
TEST(ProgressThrottleTest, ElsewhereOneLinePerTenPercent) {
  ProgressThrottle t(false);
  auto now = Clock::now();
  int lines = 0;
  for (uint64_t done = 0; done <= 1000; done += 7) {
    now += milliseconds(150);
    lines += t.Due(now, done, 1000);
  }
  // Steps of 7 stop at 994, which is still 99 %, so the loop yields the ten lines from 0 % to 90
  // %. This call adds the eleventh, though it comes only 1 ms after the previous one: the end does
  // not wait for the interval.
  lines += t.Due(now + milliseconds(1), 1000, 1000);
  EXPECT_EQ(lines, 11) << "0 %, 10 %, ... 100 %";
  // Passing several tenths within a tenth of a second draws one line, not a burst.
  ProgressThrottle fast(false);
  const auto t0 = Clock::now();
  EXPECT_TRUE(fast.Due(t0, 0, 1000));
  EXPECT_FALSE(fast.Due(t0 + milliseconds(10), 350, 1000));
  // The tenth crossed at 35 % was held back by the time limit, not lost. It is drawn at the next
  // call past 100 ms, and 39 % is then still in the same tenth.
  EXPECT_TRUE(fast.Due(t0 + milliseconds(120), 360, 1000));
  EXPECT_FALSE(fast.Due(t0 + milliseconds(300), 390, 1000));
}

TEST(RateWindowTest, RateOverTheLastSecondFallsDuringAPause) {
  RateWindow w;
  const auto t0 = Clock::now();
  EXPECT_LT(w.Add(t0, 0), 0) << "one sample gives no rate";
  // 50 bytes in half a second make 100 bytes per second.
  EXPECT_DOUBLE_EQ(w.Add(t0 + milliseconds(500), 50), 100.0);
  EXPECT_DOUBLE_EQ(w.Add(t0 + milliseconds(1000), 100), 100.0);
  // Paused from here: after a second without bytes the rate is 0.
  w.Add(t0 + milliseconds(1500), 100);
  // The samples inside the last second, from 1500 ms on, both stand at 100 bytes. Were the sample
  // at 500 ms still counted, the result would be 50 bytes over 1.6 s instead of 0.
  EXPECT_DOUBLE_EQ(w.Add(t0 + milliseconds(2100), 100), 0.0);
}

// Values chosen to strain the text format: quotes and a two-byte UTF-8 character in the folder, a
// size of 2^40 that does not fit 32 bits, a negative modification time, and both settings of
// baseFile.
UploadState SampleState() {
  UploadState s;
  s.transferGuid = "1DFA93A0-CA0B-43C6-9F6F-D502E99D257C";
  s.locatorID = "B49F3963-D410-4E50-81DD-6B5C229FA21F_C1B20A6D-D8F9-4CD4-AF2A-EE9429778E5D";
  s.jobURL = "zelcl://jobs/8FD5C331-6957-4FCC-A901-DD6DBCE5E99D";
  s.folder = "/tmp/media with \"quotes\" and \xc3\xa9";
  s.asset = "demo/1/clip-01";
  s.files = {{s.folder + "/a.wav", 5760044, 1798429751767172, false},
             {s.folder + "/clips/b.y4m", uint64_t(1) << 40, -1, true}};
  return s;
}

void ExpectSameState(const UploadState& a, const UploadState& b) {
  EXPECT_EQ(a.transferGuid, b.transferGuid);
  EXPECT_EQ(a.locatorID, b.locatorID);
  EXPECT_EQ(a.jobURL, b.jobURL);
  EXPECT_EQ(a.folder, b.folder);
  EXPECT_EQ(a.asset, b.asset);
  // Stops before the loop indexes past the shorter list. It returns only from this helper, so the
  // calling test carries on, already marked as failed.
  ASSERT_EQ(a.files.size(), b.files.size());
  for (size_t i = 0; i < a.files.size(); ++i) {
    EXPECT_EQ(a.files[i].path, b.files[i].path);
    EXPECT_EQ(a.files[i].size, b.files[i].size);
    EXPECT_EQ(a.files[i].modifiedMicros, b.files[i].modifiedMicros);
    EXPECT_EQ(a.files[i].baseFile, b.files[i].baseFile);
  }
}

// The second save goes over an existing file and must leave nothing of the first, whose empty job
// URL is also a valid state to load.
TEST(UploadStateTest, RoundTripsThroughItsFileAndReplacesItWhole) {
  zeltest::TempDir dir;
  const std::string path = (dir.Path() / "upload.state").string();
  UploadState first = SampleState();
  first.jobURL.clear();  // written before the node named the job
  std::string error;
  ASSERT_TRUE(SaveUploadState(path, first, error)) << error;
  auto read = LoadUploadState(path, error);
  ASSERT_TRUE(read) << error;
  ExpectSameState(*read, first);

  const UploadState second = SampleState();
  ASSERT_TRUE(SaveUploadState(path, second, error)) << error;
  read = LoadUploadState(path, error);
  ASSERT_TRUE(read) << error;
  ExpectSameState(*read, second);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(UploadStateTest, AFileThatIsNoStateFileIsRefusedWithAReason) {
  const std::string valid = WriteUploadStateText(SampleState());
  // Damages a fresh copy of the valid text at one place. A pattern that is not found is reported
  // by name first, since replacing at npos then throws out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The patterns match the writer's exact output, with no space after a colon, so a change to its
  // layout has to be carried over here.
  const std::pair<const char*, std::string> rows[] = {
      {"empty", ""},
      {"not JSON", "upload state"},
      {"an array", "[]"},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"no files", replaced("\"files\":[", "\"other\":[")},
      {"a file list of the wrong kind", replaced("\"files\":[", "\"files\":7,\"x\":[")},
      {"a null transfer",
       replaced("1DFA93A0-CA0B-43C6-9F6F-D502E99D257C", "00000000-0000-0000-0000-000000000000")},
      {"a transfer that is no Guid", replaced("1DFA93A0-CA0B-43C6-9F6F-D502E99D257C", "x")},
      {"a size of the wrong kind", replaced("\"size\":5760044", "\"size\":\"5760044\"")},
      {"a relative path", replaced("\"path\":\"/tmp", "\"path\":\"tmp")},
      {"a base flag of the wrong kind", replaced("\"baseFile\":false", "\"baseFile\":0")},
      {"an empty locator", replaced(SampleState().locatorID, "")},
  };
  for (const auto& [what, text] : rows) {
    SCOPED_TRACE(what);
    // Declared anew for each row, so that a reason left by an earlier row cannot satisfy the
    // check.
    std::string error;
    EXPECT_FALSE(ParseUploadState(text, error));
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(LoadUploadState("/nonexistent/upload.state", error));
  EXPECT_NE(error.find("/nonexistent/upload.state"), std::string::npos);
}

}  // namespace
}  // namespace zelhost
