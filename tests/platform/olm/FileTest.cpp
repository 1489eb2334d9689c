#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "moxcore/filesupport/CommonDirs.h"
#include "olm/File.h"

namespace fs = std::filesystem;

namespace {

TEST(FileTest, OpenSizeAndReadAllWithinTheLimit) {
  fs::path dir = fs::temp_directory_path() / ("zel_file_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "five", std::ios::binary) << "12345";
    std::ofstream(dir / "empty", std::ios::binary);
  }
  Olm::File f;
  EXPECT_EQ(f.OpenReadOnly((dir / "missing").string()), Olm::kResultNotFound);
  EXPECT_EQ(f.GetSize(), -1);
  ASSERT_EQ(f.OpenReadOnly((dir / "five").string()), Olm::kSuccess);
  EXPECT_EQ(f.GetSize(), 5);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(f.ReadAll(&bytes, 4), Olm::kResultFailure);
  ASSERT_EQ(f.ReadAll(&bytes, 5), Olm::kSuccess);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "12345");
  ASSERT_EQ(f.OpenReadOnly((dir / "empty").string()), Olm::kSuccess);
  EXPECT_EQ(f.ReadAll(&bytes, 5), Olm::kSuccess);
  EXPECT_TRUE(bytes.empty());
  fs::remove_all(dir);
}

TEST(FileTest, ExecutableDirAndItsOverride) {
  namespace cd = moxcore::filesupport::commondirs;
  std::string real = cd::ExecutableDir();
  EXPECT_TRUE(fs::exists(real + "/test_platform_olm")) << real;
  cd::SetExecutableDirForTesting("/tmp/elsewhere");
  EXPECT_EQ(cd::ExecutableDir(), "/tmp/elsewhere");
  cd::SetExecutableDirForTesting("");
  EXPECT_EQ(cd::ExecutableDir(), real);
}

}  // namespace
