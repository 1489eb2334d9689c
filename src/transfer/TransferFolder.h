#pragma once
// Where one transfer may write: <upload base>/<Guid text>/ and nothing else.
#include <optional>
#include <string>

#include "Export.h"
#include "cluster/ZelRenderNodeConfiguration.h"
#include "moxcore/filesupport/Dir.h"
#include "moxcore/filesupport/File.h"
#include "moxcore/utility/Guid.h"
#include "olm/OlmUnknown.h"

namespace ZelMedia::internal {

ZELMEDIA_EXPORT moxcore::filesupport::Dir TransferFolder(
    const moxcore::filesupport::Dir& uploadBase, const moxcore::utility::Guid& transfer);

// The local file a zelmedia dest names, when the configuration maps it to a
// path strictly inside the transfer's folder; none for any other scheme, an
// unmapped label or a path that leaves the folder.
ZELMEDIA_EXPORT std::optional<moxcore::filesupport::File> MapDestInsideTransferFolder(
    const Olm::InterfaceRef<ZelCluster::IZelRenderNodeConfiguration>& configuration,
    const moxcore::filesupport::Dir& uploadBase, const moxcore::utility::Guid& transfer,
    const std::string& dest);

// Makes the folders from root down to the file's parent, one component at a
// time, refusing a component that is a symbolic link or not a folder, and
// checks that the parent's real path lies inside root's real path. root itself
// is made when missing. False, with a trace, when any of that fails.
ZELMEDIA_EXPORT bool PrepareParentInside(const moxcore::filesupport::Dir& root,
                                         const moxcore::filesupport::File& file);

}  // namespace ZelMedia::internal
