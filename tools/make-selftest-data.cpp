// Writes the file-transfer self test's data folder, for runs by hand:
//   make-selftest-data <folder>
// then point ZELMEDIA_TEST_DATA_DIR at the folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "SelfTestData.h"

// Takes one folder, has WriteSelfTestData fill it, then lists the entries of kDataFiles with the
// sizes from that table, not from the disk. Help returns 0, a wrong argument count returns 2, and
// a failed write prints the error text it was given and returns 1.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: make-selftest-data <folder>\n"
        "Writes the file-transfer self test's data files into <folder> (created when\n"
        "missing); set ZELMEDIA_TEST_DATA_DIR to it before running the self test.\n");
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-selftest-data <folder>\n");
    return 2;
  }
  std::string error;
  if (!zeltest::selftest::WriteSelfTestData(argv[1], error)) {
    std::fprintf(stderr, "make-selftest-data: %s\n", error.c_str());
    return 1;
  }
  for (const auto& file : zeltest::selftest::kDataFiles)
    std::printf("%s/%s: %llu bytes\n", argv[1], file.relative,
                static_cast<unsigned long long>(file.size));
  return 0;
}
