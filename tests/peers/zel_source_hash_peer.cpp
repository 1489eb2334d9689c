// Prints the source's identity vectors, one "name hash" line each, so a test
// can check that a second process computes the same values. The one argument
// is a scratch folder.
#include <cstdio>

#include "support/SourceHashVectors.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (const auto& [name, hash] : zelpeer::ComputeSourceHashVectors(argv[1]))
    std::printf("%s %s\n", name.c_str(), hash.c_str());
  return 0;
}
