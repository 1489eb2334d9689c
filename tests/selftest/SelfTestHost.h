#pragma once
// The media-server host for the self tests, in a process of its own, and the
// data folder it uploads from, in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SelfTestData.h"
#include "peers/support/PeerProcess.h"

namespace zeltest::selftest {

// A temporary folder holding the data folder ("data") and the host's mount
// point ("mount"); ZELMEDIA_TEST_DATA_DIR points at the data folder while it lives.
class SelfTestFolders {
 public:
  SelfTestFolders() {
    root = std::filesystem::temp_directory_path() /
           ("zelmedia-selftest-" + std::to_string(::getpid()) + "-" + std::to_string(sCount++));
    std::filesystem::remove_all(root);
    data = root / "data";
    mount = root / "mount";
    std::filesystem::create_directories(mount);
    std::string error;
    ok = WriteSelfTestData(data, error);
    EXPECT_TRUE(ok) << error;
    ::setenv("ZELMEDIA_TEST_DATA_DIR", data.c_str(), 1);
  }
  ~SelfTestFolders() {
    ::unsetenv("ZELMEDIA_TEST_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The folders of the transfers the host received, one per transfer Guid.
  std::filesystem::path TransferFolders() const { return mount / "ZelMedia File Transfer"; }

  std::filesystem::path root, data, mount;
  bool ok = false;

 private:
  static inline int sCount = 0;
};

// zel_media_server with the switches given; ports 0 pick free ones, which the
// port line reports.
class MediaServerHost {
 public:
  bool Start(const std::filesystem::path& mount, uint16_t rpcPort, uint16_t btsPort,
             bool testMessages = true, bool testHooks = true) {
    std::vector<std::string> args = {"--rpc-port", std::to_string(rpcPort),
                                     "--bts-port", std::to_string(btsPort),
                                     "--mount",    "selftest=" + mount.string()};
    if (testMessages) args.push_back("--enable-test-messages");
    if (testHooks) args.push_back("--enable-test-hooks");
    if (!process.Start(PeerPath("zel_media_server"), args)) return false;
    for (const auto& [key, value] : process.Values()) {
      std::string k;
      for (char c : key) k += char(std::tolower(static_cast<unsigned char>(c)));
      if (k.find("rpc") != std::string::npos) rpc = uint16_t(std::stoi(value));
      if (k.find("bts") != std::string::npos || k.find("binary") != std::string::npos)
        bts = uint16_t(std::stoi(value));
    }
    if (rpc == 0 || bts == 0) return false;
    // The host goes on writing a line per event; read them all, so that it
    // never stalls on a full pipe in the middle of a transfer.
    mDrain = std::thread([this] {
      std::string line;
      while (!mStopDraining.load()) {
        if (!process.ReadLine(line, 200))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    return true;
  }
  // Points the driver at this host through the port override.
  void UseForDriver() const {
    ::setenv("ZELMEDIA_TEST_RPC_PORT", std::to_string(rpc).c_str(), 1);
    ::setenv("ZELMEDIA_TEST_BTS_PORT", std::to_string(bts).c_str(), 1);
  }
  ~MediaServerHost() {
    ::unsetenv("ZELMEDIA_TEST_RPC_PORT");
    ::unsetenv("ZELMEDIA_TEST_BTS_PORT");
    mStopDraining = true;
    if (mDrain.joinable()) mDrain.join();
    process.Stop();
  }

  zeltest::PeerProcess process;
  uint16_t rpc = 0, bts = 0;

 private:
  std::atomic<bool> mStopDraining{false};
  std::thread mDrain;
};

}  // namespace zeltest::selftest
