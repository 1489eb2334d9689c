// Replays every file of the given folders (or files) through the fuzz entry
// point, so the seed corpus runs as a plain test where libFuzzer is absent.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void RunFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          RunFile(e.path());
          ++count;
        }
      }
    } else if (std::filesystem::exists(p)) {
      RunFile(p);
      ++count;
    }
  }
  // Arbitrary small inputs on top of the corpus, so an empty corpus still runs something.
  for (int n = 0; n < 256; ++n) {
    std::vector<uint8_t> b(static_cast<size_t>(n % 17));
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(n * 31 + k * 7);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
