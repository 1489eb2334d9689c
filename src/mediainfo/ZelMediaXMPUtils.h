#pragma once
// An asset's XMP packet lives in its production on the central server: read
// it, write it back and tell the host's UI, and hash the change id of one of
// its parts for the host.
#include <cstdint>
#include <memory>
#include <string>

#include "kw/BinaryData.h"
#include "moxcore/utility/ImmutableString.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"
#include "tn/MediaInfo.h"
#include "zelcl/ZelCL.h"

namespace ZelMedia::XMPUtils {

using MetadataWriterPtr = std::shared_ptr<ZelCL::IZelCProductionMetadataWriter>;

// 0xA00F0001 without a production; otherwise 0, and out is left as the
// caller gave it when the production holds no packet for the asset.
Olm::Result GetXMPFromProduction(const moxcore::utility::ImmutableString& mediaLocatorID,
                                 const ZelCL::ProductionPtr& production, Kw::BinaryData& out);

// True when the production took the packet; then, with a target, the
// write-complete message is posted. Nothing is posted on false.
bool WriteXMPToProduction(const moxcore::utility::ImmutableString& station,
                          const Olm::InterfaceRef<Tn::IMediaMetaData>& target,
                          const MetadataWriterPtr& writer,
                          const moxcore::utility::ImmutableString& mediaLocatorID,
                          const Kw::BinaryData& packet, int32_t requestID, bool flag);

// Takes a request id on every call. Datum type 0 (the XMP packet) only. A
// write with a target posts write-complete then changed, and gives the id
// through outRequestID (may be null); without a target it posts nothing and
// leaves outRequestID alone.
Olm::Result WriteMetaDatum(const moxcore::utility::ImmutableString& station,
                           const Olm::InterfaceRef<Tn::IMediaMetaData>& target,
                           const MetadataWriterPtr& writer,
                           const moxcore::utility::ImmutableString& mediaLocatorID,
                           int32_t datumType, const Kw::BinaryData& packet, bool flag,
                           uint32_t* outRequestID);

// Reads the packet through the source and hashes it. An empty source raises
// Olm::NullInterfaceException; an empty part path means "/metadata".
Olm::Result GetMetaDataHash(const Olm::InterfaceRef<Tn::IMediaMetaData>& source, uint32_t (&out)[4],
                            const std::string& partPath);

// 0 and the hash of the part's change id; -1 (0xFFFFFFFF) and out untouched
// when the packet does not parse, holds a DOCTYPE or gives no change id.
// Never throws. Stored by the host: the value for a given change id must
// never change.
Olm::Result ComputeXMPHash(const Kw::BinaryData& packet, const std::string& partPath,
                           uint32_t (&out)[4]);

}  // namespace ZelMedia::XMPUtils
