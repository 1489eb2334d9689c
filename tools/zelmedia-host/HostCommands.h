#pragma once
// The harness's commands beside its playback run: `make-media` writes a
// folder of media to upload, `upload` sends a folder to a media server.
#include <string>
#include <vector>

#include "mediainfo/ZelMediaEntryPoints.h"
#include "ry/MediaModule.h"
#include "zelcl/ZelCL.h"

namespace zelhost {

// argv after the command's name; the exit status.
int MakeMediaCommand(const std::vector<std::string>& args);
int UploadCommand(const std::vector<std::string>& args);

std::string MakeMediaUsage();
std::string UploadUsage();

// The library loaded as the playback run loads it, with the user logged in
// to the central server, for as long as a command runs.
class LibrarySession {
 public:
  LibrarySession() {
    Ry::RegisterHostClasses();
    ZelMedia::Initialize();
    ZelCL::Testing::LogIn();
  }
  ~LibrarySession() { ZelMedia::Shutdown(); }
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;
};

}  // namespace zelhost
