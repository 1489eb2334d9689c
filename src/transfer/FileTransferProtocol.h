#pragma once
// The records and message names of file transfer, written and read in one
// place for the sender and the receiver.
#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"
#include "cluster/RenderRequests.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "cluster/WireEncoding.h"
#include "moxcore/utility/Guid.h"
#include "moxcore/utility/ImmutableString.h"
#include "moxmarshal/ArgumentTraits.h"
#include "zelcl/ZelCL.h"

namespace FileTransferProtocol {

using moxcore::serialization::Variant;
using moxcore::serialization::VariantPtr;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

struct ZELMEDIA_EXPORT ZelFileTransferItem {
  std::string src;  // UTF-8 path on the sender's machine
  ImmutableString dest;
  bool baseFile = false;
  bool transfer = false;

  ZelFileTransferItem() = default;
  ZelFileTransferItem(std::string source, ImmutableString destination, bool isBaseFile)
      : src(std::move(source)), dest(std::move(destination)), baseFile(isBaseFile), transfer(true) {}
};

struct ZELMEDIA_EXPORT ZelFileTransferJobRequest {
  ImmutableString jobURL;
  ImmutableString productionID;
  std::vector<ZelFileTransferItem> files;
};

struct ZELMEDIA_EXPORT FileAndOffset {
  ZelFileTransferItem file;
  uint64_t offset = 0;
};

struct ZELMEDIA_EXPORT ZelFileTransferJobResponse {
  ImmutableString jobURL;
  ImmutableString jobState;
  int32_t jobStatusCode = 0;
  ImmutableString jobStatusMessage;
  std::vector<FileAndOffset> files;
};

struct ZELMEDIA_EXPORT ZelMediaTransferSingleFile {
  ImmutableString zelmediauri;
  uint64_t bytesToTransfer = 0;
  ImmutableString mediaLocatorID;           // written only when not empty
  ImmutableString mediaLocatorZelMediaURI;  // written only when not empty
  ZelCL::AssetName asset;                   // written only when not the empty name
  ImmutableString transferJobURL;
  uint32_t fileIndex = 0;
  uint32_t nTotalFiles = 0;
  uint64_t nBytesTransferred = 0;
  uint64_t nTotalBytes = 0;
};

struct ZELMEDIA_EXPORT ZelMediaTransferSingleFileFinished {
  Guid transferGuid;
  int32_t filesFinished = 0;
  int32_t totalFiles = 0;
  int32_t state = 0;  // how the receiver's copy ended (a binary copier state)
};

// Named by a receiver-manager handler that no message reaches; never travels.
struct ZELMEDIA_EXPORT ZelMediaTransferFilesRequest {};

ZELMEDIA_EXPORT bool operator==(const ZelFileTransferItem& a, const ZelFileTransferItem& b);
ZELMEDIA_EXPORT bool operator==(const ZelFileTransferJobRequest& a,
                                const ZelFileTransferJobRequest& b);
ZELMEDIA_EXPORT bool operator==(const FileAndOffset& a, const FileAndOffset& b);
ZELMEDIA_EXPORT bool operator==(const ZelFileTransferJobResponse& a,
                                const ZelFileTransferJobResponse& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaTransferSingleFile& a,
                                const ZelMediaTransferSingleFile& b);
ZELMEDIA_EXPORT bool operator==(const ZelMediaTransferSingleFileFinished& a,
                                const ZelMediaTransferSingleFileFinished& b);

// Writers build the record's object; readers start from the empty record, read
// every key that is present and assign only once the whole record has read.
// A member of the wrong kind raises boost::bad_any_cast.
ZELMEDIA_EXPORT VariantPtr ToVariant(const ZelFileTransferItem& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const ZelFileTransferJobRequest& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const FileAndOffset& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const ZelFileTransferJobResponse& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const ZelMediaTransferSingleFile& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const ZelMediaTransferSingleFileFinished& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const std::vector<ZelFileTransferItem>& r);
ZELMEDIA_EXPORT VariantPtr ToVariant(const std::vector<FileAndOffset>& r);

ZELMEDIA_EXPORT void FromVariant(const Variant& v, ZelFileTransferItem& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, ZelFileTransferJobRequest& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, FileAndOffset& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, ZelFileTransferJobResponse& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, ZelMediaTransferSingleFile& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, ZelMediaTransferSingleFileFinished& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, std::vector<ZelFileTransferItem>& out);
ZELMEDIA_EXPORT void FromVariant(const Variant& v, std::vector<FileAndOffset>& out);

// Message names: "com.corvane.zelmediaserver." and the verb. Per-transfer names
// append the transfer Guid (ZelMedia::MakeGuidSpecificName).
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_TransferSingleFile;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_TransferCancelled;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_GetFileStateOnReceiver;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_GetActiveReceivers;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_ForceErrorInReceiverFileSink;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_GetIsTransferDestroyed;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_GetFileHash;
ZELMEDIA_EXPORT extern const char* const kZelMediaMarshalRequest_DisableRefreshMediaLocator;

// Signature functions: never called. Their addresses pick the argument types of
// ZelMediaProtocol::BuildCall and of the handlers, one per message.
ZELMEDIA_EXPORT void TransferSingleFile(const ZelMediaTransferSingleFile& file);
ZELMEDIA_EXPORT void TransferCancelled(const Guid& transfer);
ZELMEDIA_EXPORT void GetFileStateOnReceiver(const Guid& transfer,
                                            const ZelFileTransferJobRequest& job);
ZELMEDIA_EXPORT void GetActiveReceivers();
ZELMEDIA_EXPORT void ForceErrorInReceiverNetworkSource();
ZELMEDIA_EXPORT void ForceErrorInReceiverFileSink();
ZELMEDIA_EXPORT void GetIsTransferDestroyed(const Guid& transfer);
ZELMEDIA_EXPORT void GetFileHash(const std::string& relativePath, const Guid& transfer);
ZELMEDIA_EXPORT void DisableRefreshMediaLocator();

}  // namespace FileTransferProtocol

namespace ZelMediaProtocol {

// So that each record is a field, a list element, an argument, a result and a
// session text like the cluster's records.
template <class T>
struct FileTransferRecordTraits {
  static VariantPtr ToVariant(const T& v) { return FileTransferProtocol::ToVariant(v); }
  static void FromVariant(const Variant& v, T& out) { FileTransferProtocol::FromVariant(v, out); }
};
template <>
struct VariantTraits<FileTransferProtocol::ZelFileTransferItem>
    : FileTransferRecordTraits<FileTransferProtocol::ZelFileTransferItem> {};
template <>
struct VariantTraits<FileTransferProtocol::ZelFileTransferJobRequest>
    : FileTransferRecordTraits<FileTransferProtocol::ZelFileTransferJobRequest> {};
template <>
struct VariantTraits<FileTransferProtocol::FileAndOffset>
    : FileTransferRecordTraits<FileTransferProtocol::FileAndOffset> {};
template <>
struct VariantTraits<FileTransferProtocol::ZelFileTransferJobResponse>
    : FileTransferRecordTraits<FileTransferProtocol::ZelFileTransferJobResponse> {};
template <>
struct VariantTraits<FileTransferProtocol::ZelMediaTransferSingleFile>
    : FileTransferRecordTraits<FileTransferProtocol::ZelMediaTransferSingleFile> {};
template <>
struct VariantTraits<FileTransferProtocol::ZelMediaTransferSingleFileFinished>
    : FileTransferRecordTraits<FileTransferProtocol::ZelMediaTransferSingleFileFinished> {};
template <>
struct VariantTraits<ZelCL::AssetName> {
  static VariantPtr ToVariant(const ZelCL::AssetName& v) { return SerializeAssetName(v); }
  static void FromVariant(const Variant& v, ZelCL::AssetName& out) {
    out = DeserializeAssetName(v);
  }
};

}  // namespace ZelMediaProtocol

template <>
struct moxmarshal::ArgumentTraits<FileTransferProtocol::ZelFileTransferJobRequest>
    : moxmarshal::RecordArgumentTraits<FileTransferProtocol::ZelFileTransferJobRequest> {
  static const char* TypeName() { return "ZelFileTransferJobRequest"; }
};
template <>
struct moxmarshal::ArgumentTraits<FileTransferProtocol::ZelMediaTransferSingleFile>
    : moxmarshal::RecordArgumentTraits<FileTransferProtocol::ZelMediaTransferSingleFile> {
  static const char* TypeName() { return "ZelMediaTransferSingleFile"; }
};
