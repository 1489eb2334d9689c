// The file-transfer self test must be able to fail: each check below is made
// to see a real fault, against a media-server host of its own on free ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "SelfTestHost.h"
#include "TestFileTransferProbe.h"
#include "moxcore/debug/DebugDatabase.h"
#include "transfer/TransferTestHooks.h"

namespace {

namespace fs = std::filesystem;
namespace ms = moxcore::serialization;
using ZelMedia::Test::SelfTestFailure;
using ZelMedia::Test::TestFileTransferProbe;
using zeltest::selftest::MediaServerHost;
using zeltest::selftest::SelfTestFolders;
using Guid = moxcore::utility::Guid;

// The switch is kept as text in a database shared by the whole process, so a value set by one test
// stays until something changes it.
void SetSenderHooks(bool on) {
  moxcore::debug::DebugDatabase::Instance()->SetEntry(ZelMedia::kFileTransferTestHooksSwitch,
                                                      on ? "true" : "false");
}

// (text, label) of each failure, for messages.
std::string List(const SelfTestFailure::Failures& failures) {
  std::string out;
  for (const auto& [label, text] : failures) out += "\n  " + text + label;
  return out.empty() ? " (none)" : out;
}

// Gives each test its own folders and server. The host is declared after the folders and so is
// destroyed before them, which keeps the mount folder's owner alive for as long as the host object
// exists. A test calls StartHost before it connects a driver.
class FileTransferProbe : public ::testing::Test {
 protected:
  void StartHost(bool testMessages = true) {
    ASSERT_TRUE(folders.ok);
    ASSERT_TRUE(host.Start(folders.mount, 0, 0, testMessages))
        << "the media-server host did not start: " << host.process.FirstLine();
    host.UseForDriver();
  }
  // The switch outlives the fixture, so it is turned off here even when an assertion ended the
  // test early.
  void TearDown() override { SetSenderHooks(false); }

  SelfTestFolders folders;
  MediaServerHost host;
};

// Runs the same check twice on one upload, before and after changing a single bit, so the change
// alone can explain the failure.
TEST_F(FileTransferProbe, FlippedByteInALandedFileIsAHashMismatch) {
  SetSenderHooks(true);
  StartHost();
  auto driver = TestFileTransferProbe::Connect();
  const Guid transfer = TestFileTransferProbe::RunUpload(*driver);
  ASSERT_TRUE(TestFileTransferProbe::Failures(*driver).empty())
      << List(TestFileTransferProbe::Failures(*driver));
  // Untouched, the copies pass.
  TestFileTransferProbe::CheckFilesCorrectlyTransferred(*driver, transfer);
  ASSERT_TRUE(TestFileTransferProbe::Failures(*driver).empty())
      << List(TestFileTransferProbe::Failures(*driver));

  const std::string relative = TestFileTransferProbe::LandedPath(*driver, transfer, 1);
  ASSERT_FALSE(relative.empty());
  // The landed path is relative to the transfer's own folder, which is named by the transfer's
  // GUID.
  const fs::path landed = folders.TransferFolders() / transfer.AsUTF8String() / relative;
  // The size also shows that offset 2500000, used below, lies inside the file.
  ASSERT_EQ(fs::file_size(landed), 4000000u) << landed;
  {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate it. The enclosing block closes the stream, so the changed byte is written out
    // before the file is checked again.
    std::fstream f(landed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(2500000);
    char c = 0;
    f.get(c);
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write.
    f.seekp(2500000);
    // XOR with 1 changes the byte whatever its value, and the file size stays the same, so only
    // the content can give the fault away.
    f.put(char(c ^ 0x01));
  }
  TestFileTransferProbe::CheckFilesCorrectlyTransferred(*driver, transfer);
  const auto& failures = TestFileTransferProbe::Failures(*driver);
  // The list was empty before this check, so exactly one entry means the other landed files still
  // pass.
  ASSERT_EQ(failures.size(), 1u) << List(failures);
  EXPECT_EQ(failures[0].second, "File hash mismatch ");
  EXPECT_NE(failures[0].first.find("filestat_fail.txt"), std::string::npos) << failures[0].first;
}

TEST_F(FileTransferProbe, HostWithoutTestMessagesNeverShowsATransferDestroyed) {
  StartHost(false);
  auto driver = TestFileTransferProbe::Connect();
  // The GUID is fresh and no upload was made with it, so the failure comes from the check never
  // seeing that transfer reported as destroyed.
  TestFileTransferProbe::CheckTransferDestroyedOnReceiver(*driver, Guid::CreateUnique());
  const auto& failures = TestFileTransferProbe::Failures(*driver);
  ASSERT_EQ(failures.size(), 1u) << List(failures);
  EXPECT_EQ(failures[0].second, "Transfer not destroyed ");
}

TEST_F(FileTransferProbe, ErrorTestWithoutTheHookSwitchDoesNotFail) {
  // Set explicitly so the result does not depend on what ran earlier in the process. With the
  // hooks ignored the provoked error never happens, and the test has to report that the sender did
  // not fail.
  SetSenderHooks(false);
  StartHost();
  auto driver = TestFileTransferProbe::Connect();
  TestFileTransferProbe::TestErrorInFileSource(*driver);
  const auto& failures = TestFileTransferProbe::Failures(*driver);
  ASSERT_EQ(failures.size(), 1u) << List(failures);
  EXPECT_EQ(failures[0].second, "Sender did not fail ");
  EXPECT_NE(failures[0].first.find("TestErrorInFileSource"), std::string::npos);
}

// A port on loopback that nothing listens on (taken and let go).
uint16_t UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads
  // back which it was. The socket never listens.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The address holds the port in network byte order.
  return ntohs(a.sin_port);
}

// What the constructor throws at once, before any upload.
std::string ThrownAtOnce() {
  const auto start = std::chrono::steady_clock::now();
  try {
    // The constructor runs the suite itself, so a refusal can only arrive as an exception. Other
    // exception types are not caught here and fail the test through gtest.
    ZelMedia::Test::TestFileTransfer suite;
  } catch (const SelfTestFailure& failure) {
    // The time limit tells an immediate refusal from one that came after long waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    return failure.what();
  }
  // Reached only when the constructor returned normally. The empty string then also fails the
  // caller's search for its expected text.
  ADD_FAILURE() << "the suite ran";
  return {};
}

TEST(FileTransferProbeSetup, RefusesAMissingDataFolderOrAMissingServer) {
  SelfTestFolders folders;
  // Nothing listens on this port in any of the three cases below, yet the first two must still be
  // blamed on the data folder. Each case clears the previous obstacle, so their order matters.
  const uint16_t port = UnusedPort();
  ::setenv("ZELMEDIA_TEST_RPC_PORT", std::to_string(port).c_str(), 1);

  const std::string missing = (folders.root / "nowhere").string();
  ::setenv("ZELMEDIA_TEST_DATA_DIR", missing.c_str(), 1);
  EXPECT_NE(ThrownAtOnce().find(missing), std::string::npos);

  // The folder now exists but lacks one file, and the message has to name both.
  fs::remove(folders.data / "images" / "frame.jpg");
  ::setenv("ZELMEDIA_TEST_DATA_DIR", folders.data.c_str(), 1);
  const std::string incomplete = ThrownAtOnce();
  EXPECT_NE(incomplete.find(folders.data.string()), std::string::npos) << incomplete;
  EXPECT_NE(incomplete.find("images/frame.jpg"), std::string::npos) << incomplete;

  std::string error;
  // Puts the removed image back, so that the missing server is the only thing left to complain
  // about.
  ASSERT_TRUE(zeltest::selftest::WriteSelfTestData(folders.data, error)) << error;
  const std::string noServer = ThrownAtOnce();
  EXPECT_NE(noServer.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << noServer;
  ::unsetenv("ZELMEDIA_TEST_RPC_PORT");
}

// Replies as a broken or hostile server might give them: the getters note
// what is wrong and never throw on the RPC thread.
TEST(FileTransferProbeReplies, GettersReadOnlyWhatTheyExpect) {
  const Guid g = Guid::CreateUnique();
  const std::string gText = g.AsUTF8String();
  struct Case {
    std::string json;
    bool receiversOK, hashOK;
  };
  // Each reply goes to both getters, which want different shapes: the receivers getter an array of
  // GUID strings, the hash getter a single GUID string. An empty array is a good answer for the
  // first, meaning no active receivers.
  const Case cases[] = {
      {R"({"value": ["GUID"]})", true, false},
      {R"({"value": "GUID"})", false, true},
      {R"({"value": []})", true, false},
      {R"({"value": [1]})", false, false},
      {R"({"value": ["not a guid"]})", false, false},
      {R"({"other": "GUID"})", false, false},
      {R"([])", false, false},
      {R"("GUID")", false, false},
      {R"(null)", false, false},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    // The placeholder is matched in upper case, so "not a guid" stays as it is and remains
    // unparsable.
    if (auto at = json.find("GUID"); at != std::string::npos) json.replace(at, 4, gText);
    const auto value = ms::JSONParse(json);
    const auto receivers = TestFileTransferProbe::FeedActiveReceivers(value);
    // A malformed reply still counts as one reply; what was wrong with it is noted in badReply
    // instead.
    EXPECT_EQ(receivers.replies, 1u) << json;
    EXPECT_EQ(receivers.badReply.empty(), c.receiversOK) << json;
    Guid hash;
    const auto hashed = TestFileTransferProbe::FeedFileHash(value, &hash);
    EXPECT_EQ(hashed.replies, 1u) << json;
    EXPECT_EQ(hashed.badReply.empty(), c.hashOK) << json;
    // Also shows that a refused reply does not leave the expected GUID in the output.
    EXPECT_EQ(hash == g, c.hashOK) << json;
    // This reply's content does not matter: every shape in the table is accepted.
    EXPECT_TRUE(TestFileTransferProbe::FeedTransferDestroyed(value).badReply.empty());
  }
  EXPECT_EQ(
      TestFileTransferProbe::ActiveReceiversOf(ms::JSONParse(R"({"value": [")" + gText + R"("]})")),
      std::vector<Guid>{g});
  // An empty result pointer, as a reply without a body could give.
  EXPECT_FALSE(TestFileTransferProbe::FeedFileHash(nullptr).badReply.empty());
}

TEST(FileTransferProbeSelfTestPaths, RelativePathComesFromTheTransfersFolder) {
  const Guid g = Guid::CreateUnique();
  const std::string t = g.AsUTF8String();
  const std::string base = "zelmedia://selftest/ZelMedia%20File%20Transfer/";
  struct Case {
    std::string dest, expected;
  };
  // The result is what follows the transfer's GUID and its slash, so base + t +
  // "/data/testrun.txt" gives "data/testrun.txt". The transfers folder may lie deeper in the
  // mount, as in the third row. Another transfer's GUID, nothing after the GUID, a different
  // parent folder or a plain local path all give an empty string.
  const Case cases[] = {
      {base + t + "/data/testrun.txt", "data/testrun.txt"},
      {base + t + "/data/images/frame.jpg", "data/images/frame.jpg"},
      {"zelmedia://selftest/x/ZelMedia%20File%20Transfer/" + t + "/a", "a"},
      {base + Guid::CreateUnique().AsUTF8String() + "/data/testrun.txt", ""},
      {base + t, ""},
      {"zelmedia://selftest/other/" + t + "/data/testrun.txt", ""},
      {"/local/ZelMedia File Transfer/" + t + "/data/testrun.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZelMedia::Test::RelativePathInTransferFolder(c.dest, g), c.expected) << c.dest;
}

TEST(FileTransferProbeSelfTestData, FilesHaveTheirSizesAndTheFrameIsAJPEG) {
  uint64_t total = 0;
  for (const auto& file : zeltest::selftest::kDataFiles) {
    const std::string content = zeltest::selftest::DataFileContent(file);
    EXPECT_EQ(content.size(), file.size) << file.relative;
    // The content is asked for a second time and must come out identical, so that files written
    // from it can later be compared with it.
    EXPECT_EQ(content, zeltest::selftest::DataFileContent(file)) << file.relative;
    total += content.size();
  }
  EXPECT_EQ(total, zeltest::selftest::kDataTotalBytes);
  const std::string frame = zeltest::selftest::DataFileContent(zeltest::selftest::kDataFiles[2]);
  // Measures the embedded JPEG and not the file, so the end marker FF D9 is looked for where the
  // image stops, even if the file carries on after it.
  const size_t n = sizeof(zeltest::selftest::kFrameJPEG);
  EXPECT_EQ(frame.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(frame.substr(n - 2, 2), "\xFF\xD9");
}

}  // namespace
