// Prints the content hash of each file named on the command line, one Guid
// text per line, so tests can compare the hashes across processes.
#include <cstdio>

#include "moxcore/utility/UTF.h"
#include "transfer/FileTransferIdentifier.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    moxcore::filesupport::File file(moxcore::utility::UTF8to16(argv[i]));
    std::printf("%s\n", ZelMedia::ComputeFileContentHash(file).AsUTF8String().c_str());
  }
  return 0;
}
