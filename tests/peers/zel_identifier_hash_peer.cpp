// Prints both hashes of each identifier given as JSON text, one line per
// argument, so tests can compare the hashes across processes.
#include <cstdio>

#include "cluster/RenderableSourceIdentifier.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto id = ZelMediaProtocol::DeserializeRenderableSourceIdentifier(
        *moxcore::serialization::JSONParse(argv[i]));
    std::printf("%s %s\n", id.GetHash().AsUTF8String().c_str(),
                id.GetUnversionedHash().AsUTF8String().c_str());
  }
  return 0;
}
