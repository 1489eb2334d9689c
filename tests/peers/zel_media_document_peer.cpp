// Prints the document id and content state of a remote media info made from
// each described media path given, one line per argument, so tests can
// compare them across processes.
#include <cstdio>
#include <string>

#include "cluster/ZelCluster.h"
#include "mediainfo/ZelMediaInfo.h"
#include "mediainfo/ZelMediaPath.h"
#include "moxcore/utility/UTF.h"
#include "zelcl/ZelCL.h"

int main(int argc, char** argv) {
  ZelCL::Initialize();
  ZelMedia::InitializeZelCluster({});
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    Olm::InterfaceRef<ZelMedia::ZelMediaInfo> info;
    auto identifier = ZelMedia::ReadDescribedSourceIdentifier(moxcore::utility::UTF8to16(argv[i]));
    if (ZelMedia::ZelMediaInfo::CreateFromSourceIdentifier(identifier, info) < 0) {
      std::printf("failed\n");
      status = 1;
      continue;
    }
    moxcore::utility::Guid document, content;
    info->GetDocumentID(document);
    info->GetContentState(content);
    std::printf("%s %s\n", document.AsUTF8String().c_str(), content.AsUTF8String().c_str());
  }
  ZelMedia::TerminateZelCluster();
  ZelCL::Shutdown();
  return status;
}
