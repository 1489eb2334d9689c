// Configuration files and URLs come from outside: only the documented errors
// may leave the reader, and a mapped path must stay under its mount point.
#include <boost/any.hpp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The getters sit inside the try as well, so they are held to the same three errors as the
  // reader. A null configuration is accepted.
  try {
    auto c = ZelCluster::CreateRenderNodeConfigurationFromText(bytes);
    if (c) {
      c->RenderNodeIdentifier();
      ZelCluster::MountPointMap m;
      c->GetMountPoints(m);
    }
  } catch (const moxcore::serialization::ParseError&) {
  } catch (const boost::bad_any_cast&) {
  } catch (const std::out_of_range&) {
  }

  // From here on nothing is caught, so an exception from the mapping ends the run.
  static const auto mapper = ZelCluster::CreateRenderNodeConfigurationFromText(
      R"({"com.corvane.zel.mountpoints": {"Vol": {"localPath": "/srv/vol"}, "": {"localPath": "/srv/empty"}}})");
  std::u16string url = moxcore::utility::UTF8to16(bytes);
  // The second form puts the input behind a known mount, so that arbitrary bytes reach the path
  // mapping without first having to form a valid URL prefix.
  for (const std::u16string& text : {url, u"zelmedia://Vol/" + url}) {
    std::u16string path;
    if (mapper->GetMediaFilePathFromURL(text, path) && text.rfind(u"zelsynthetic", 0) != 0 &&
        text.rfind(u"ZELSYNTHETIC", 0) != 0) {
      std::string p = moxcore::utility::UTF16to8(path);
      // The closing slash matters: without it /srv/volume/x would count as lying under /srv/vol.
      bool under = p.rfind("/srv/vol/", 0) == 0 || p.rfind("/srv/empty/", 0) == 0;
      // Dot segments are sought in the middle and at the end: /srv/vol/a/.. is caught by the end
      // test, while a name such as /srv/vol/..a is allowed.
      bool dots = p.find("/../") != std::string::npos || p.find("/./") != std::string::npos ||
                  (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0) ||
                  (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0);
      if (!under || dots || p.find('\0') != std::string::npos) std::abort();
    }
  }
  return 0;
}
