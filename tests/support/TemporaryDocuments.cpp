// Every test program keeps its caches in a documents folder of its own, made
// fresh in the temporary folder before the first test and removed after the
// last, so that no test writes under the user's home, whatever switch it
// leaves at its default. A folder named from outside is used as it stands:
// a second process a test starts shares its parent's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kDocumentsVariable = "ZELMEDIA_DOCUMENTS";

class TemporaryDocuments : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* named = std::getenv(kDocumentsVariable); named && *named) return;
    std::error_code ec;
    std::string folder =
        (std::filesystem::temp_directory_path(ec) / "zeltest-documents-XXXXXX").string();
    if (ec || !mkdtemp(folder.data())) {
      ADD_FAILURE() << "no temporary documents folder could be made in " << folder;
      return;
    }
    mFolder = folder;
    setenv(kDocumentsVariable, mFolder.c_str(), 1);
  }
  // The variable stays: what is still written after the last test goes to the
  // temporary folder, not to the home.
  void TearDown() override {
    if (mFolder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(mFolder, ec);
  }

 private:
  std::string mFolder;
};

const ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new TemporaryDocuments);

}  // namespace
