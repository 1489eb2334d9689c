// The whole file-transfer self test, as a host runs it, against the
// media-server host on the fixed ports. CTest runs it alone on those ports,
// and a lock file keeps a second copy of the suite on this machine off them
// until the first is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>

#include "SelfTestHost.h"
#include "moxcore/debug/DebugDatabase.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "selftest/TestFileTransfer.h"
#include "transfer/FileContentHasher.h"
#include "transfer/FileTransferProtocol.h"
#include "transfer/TransferTestHooks.h"

namespace {

namespace fs = std::filesystem;
namespace ms = moxcore::serialization;
using zeltest::selftest::MediaServerHost;
using zeltest::selftest::SelfTestFolders;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host's answer to GetActiveReceivers, as JSON text.
std::string ActiveReceivers(uint16_t rpcPort) {
  auto transport = moxtransport::SocketTransport::Create(1);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", rpcPort), u"check");
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> answer;
  client.SendRequest(
      ms::BuildCall(FileTransferProtocol::kZelMediaMarshalRequest_GetActiveReceivers,
                    ms::MakeArray()),
      [&](const ms::VariantPtr& r, int64_t) {
        std::lock_guard<std::mutex> lock(m);
        answer = r ? ms::GetJSONUTF8String(*r) : "(empty)";
        cv.notify_all();
      },
      [&](int32_t code, const std::u16string&, int64_t) {
        std::lock_guard<std::mutex> lock(m);
        answer = "error " + std::to_string(code);
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::seconds(15), [&] { return answer.has_value(); });
  return answer.value_or("(no answer within 15 s)");
}

// Held for the test's whole run; the kernel lets go if the process dies.
class MachineWidePortLock {
 public:
  MachineWidePortLock() {
    const fs::path path = fs::temp_directory_path() / "zelmedia-selftest-ports-59904-59907.lock";
    mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (mFd >= 0) mLocked = ::flock(mFd, LOCK_EX) == 0;
  }
  ~MachineWidePortLock() {
    if (mFd >= 0) ::close(mFd);
  }
  bool Locked() const { return mLocked; }

 private:
  int mFd = -1;
  bool mLocked = false;
};

TEST(SelfTest, FileTransfer) {
  MachineWidePortLock ports;
  ASSERT_TRUE(ports.Locked()) << "cannot take the machine-wide lock on the self test's ports";
  SelfTestFolders folders;
  ASSERT_TRUE(folders.ok);
  MediaServerHost host;
  ASSERT_TRUE(host.Start(folders.mount, 59904, 59907))
      << "the media-server host did not start on 59904 and 59907: " << host.process.FirstLine();
  // The sender's own sources and sinks act on the hooks only with this on.
  moxcore::debug::DebugDatabase::Instance()->SetEntry(ZelMedia::kFileTransferTestHooksSwitch,
                                                      "true");
  const auto start = std::chrono::steady_clock::now();
  try {
    ZelMedia::Test::TestFileTransfer suite;
  } catch (const std::exception& failure) {
    ADD_FAILURE() << failure.what();
  }
  std::cout << "file-transfer self test: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s\n";

  EXPECT_EQ(ActiveReceivers(59904), R"({"value":[]})");
  // One folder per transfer that reached the receiver: four cancels, four
  // more cut off and restarted, five together, one paused, four failed.
  size_t transfers = 0, complete = 0;
  for (const auto& folder : fs::directory_iterator(folders.TransferFolders())) {
    moxcore::utility::Guid guid;
    // Beside the transfer folders lies the receiver's own bookkeeping.
    if (!folder.is_directory() ||
        !moxcore::utility::Guid::TryParse(folder.path().filename().string(), guid))
      continue;
    ++transfers;
    bool all = true;
    for (const auto& file : zeltest::selftest::kDataFiles) {
      const fs::path landed = folder.path() / "data" / file.relative;
      all = all && fs::exists(landed) && ReadAll(landed) == ReadAll(folders.data / file.relative);
    }
    complete += all;
  }
  EXPECT_EQ(transfers, 18u);
  // The four restarts, the five simultaneous uploads, the pause and the
  // cancel past the end at least.
  EXPECT_GE(complete, 11u);
  moxcore::debug::DebugDatabase::Instance()->RemoveEntry(ZelMedia::kFileTransferTestHooksSwitch);
}

}  // namespace
