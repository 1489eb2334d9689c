/*
 * Turns the file transfer records into variant objects and back, compares them field by field, and
 * defines the message names and signature functions. A record's fields are spelled out in its
 * operator==, its writer and its reader; a new field has to go into all three, or it is lost in
 * transit or ignored in comparisons. The header's VariantTraits forward to the overloads here,
 * which is how the records fit into the generic encoding. Nothing here keeps state, so the
 * functions can be called in any order.
 */
#include "transfer/FileTransferProtocol.h"

namespace FileTransferProtocol {

namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;

// The # makes text of the bare verb and adjacent literals join at compile time: TransferCancelled
// gives "com.corvane.zelmediaserver.TransferCancelled". Renaming a verb therefore changes the name
// that peers must register or call.
#define ZEL_FILE_TRANSFER_NAME(verb) "com.corvane.zelmediaserver." #verb
const char* const kZelMediaMarshalRequest_TransferSingleFile =
    ZEL_FILE_TRANSFER_NAME(TransferSingleFile);
const char* const kZelMediaMarshalRequest_TransferCancelled =
    ZEL_FILE_TRANSFER_NAME(TransferCancelled);
const char* const kZelMediaMarshalRequest_GetFileStateOnReceiver =
    ZEL_FILE_TRANSFER_NAME(GetFileStateOnReceiver);
const char* const kZelMediaMarshalRequest_GetActiveReceivers =
    ZEL_FILE_TRANSFER_NAME(GetActiveReceivers);
const char* const kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource =
    ZEL_FILE_TRANSFER_NAME(ForceErrorInReceiverNetworkSource);
const char* const kZelMediaMarshalRequest_ForceErrorInReceiverFileSink =
    ZEL_FILE_TRANSFER_NAME(ForceErrorInReceiverFileSink);
const char* const kZelMediaMarshalRequest_GetIsTransferDestroyed =
    ZEL_FILE_TRANSFER_NAME(GetIsTransferDestroyed);
const char* const kZelMediaMarshalRequest_GetFileHash = ZEL_FILE_TRANSFER_NAME(GetFileHash);
const char* const kZelMediaMarshalRequest_DisableRefreshMediaLocator =
    ZEL_FILE_TRANSFER_NAME(DisableRefreshMediaLocator);
#undef ZEL_FILE_TRANSFER_NAME

// The bodies are empty but must exist, since taking the address of a function that is only
// declared would not link. What counts is the parameter list: changing one changes the arguments
// that the two ends of the message exchange.
void TransferSingleFile(const ZelMediaTransferSingleFile&) {}
void TransferCancelled(const Guid&) {}
void GetFileStateOnReceiver(const Guid&, const ZelFileTransferJobRequest&) {}
void GetActiveReceivers() {}
void ForceErrorInReceiverNetworkSource() {}
void ForceErrorInReceiverFileSink() {}
void GetIsTransferDestroyed(const Guid&) {}
void GetFileHash(const std::string&, const Guid&) {}
void DisableRefreshMediaLocator() {}

// Here dest and both flags count, unlike in FileTransferIdentifier's comparison, which takes only
// src from the item.
bool operator==(const ZelFileTransferItem& a, const ZelFileTransferItem& b) {
  return a.src == b.src && a.dest == b.dest && a.baseFile == b.baseFile &&
         a.transfer == b.transfer;
}
// Vector equality depends on order: the same files listed in another order make an unequal
// request. The response's files compare the same way.
bool operator==(const ZelFileTransferJobRequest& a, const ZelFileTransferJobRequest& b) {
  return a.jobURL == b.jobURL && a.productionID == b.productionID && a.files == b.files;
}
bool operator==(const FileAndOffset& a, const FileAndOffset& b) {
  return a.file == b.file && a.offset == b.offset;
}
bool operator==(const ZelFileTransferJobResponse& a, const ZelFileTransferJobResponse& b) {
  return a.jobURL == b.jobURL && a.jobState == b.jobState && a.jobStatusCode == b.jobStatusCode &&
         a.jobStatusMessage == b.jobStatusMessage && a.files == b.files;
}
bool operator==(const ZelMediaTransferSingleFile& a, const ZelMediaTransferSingleFile& b) {
  return a.zelmediauri == b.zelmediauri && a.bytesToTransfer == b.bytesToTransfer &&
         a.mediaLocatorID == b.mediaLocatorID &&
         a.mediaLocatorZelMediaURI == b.mediaLocatorZelMediaURI && a.asset == b.asset &&
         a.transferJobURL == b.transferJobURL && a.fileIndex == b.fileIndex &&
         a.nTotalFiles == b.nTotalFiles && a.nBytesTransferred == b.nBytesTransferred &&
         a.nTotalBytes == b.nTotalBytes;
}
bool operator==(const ZelMediaTransferSingleFileFinished& a,
                const ZelMediaTransferSingleFileFinished& b) {
  return a.transferGuid == b.transferGuid && a.filesFinished == b.filesFinished &&
         a.totalFiles == b.totalFiles && a.state == b.state;
}

// Writers, keys in the order peers have always seen.

VariantPtr ToVariant(const ZelFileTransferItem& r) {
  VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "src", r.src);
  zp::AddToObject(o, "dest", r.dest);
  // Both flags are added even when false, although a reader would take a missing flag as false
  // too.
  zp::AddToObject(o, "baseFile", r.baseFile);
  zp::AddToObject(o, "transfer", r.transfer);
  return o;
}

VariantPtr ToVariant(const ZelFileTransferJobRequest& r) {
  VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "jobURL", r.jobURL);
  zp::AddToObject(o, "productionID", r.productionID);
  zp::AddToObject(o, "files", r.files);
  return o;
}

VariantPtr ToVariant(const FileAndOffset& r) {
  VariantPtr o = ms::MakeObject();
  // The item goes in whole under its own key, so its keys stay apart from offset.
  zp::AddToObject(o, "file", r.file);
  zp::AddToObject(o, "offset", r.offset);
  return o;
}

VariantPtr ToVariant(const ZelFileTransferJobResponse& r) {
  VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "jobURL", r.jobURL);
  zp::AddToObject(o, "jobState", r.jobState);
  zp::AddToObject(o, "jobStatusCode", r.jobStatusCode);
  zp::AddToObject(o, "jobStatusMessage", r.jobStatusMessage);
  zp::AddToObject(o, "files", r.files);
  return o;
}

VariantPtr ToVariant(const ZelMediaTransferSingleFile& r) {
  VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "zelmediauri", r.zelmediauri);
  zp::AddToObject(o, "bytesToTransfer", r.bytesToTransfer);
  // These three keys are left out rather than sent empty. The reader starts from a record where
  // they are empty, so a record written and read back still compares equal.
  if (!r.mediaLocatorID.IsEmpty()) zp::AddToObject(o, "mediaLocatorID", r.mediaLocatorID);
  if (!r.mediaLocatorZelMediaURI.IsEmpty())
    zp::AddToObject(o, "mediaLocatorZelMediaURI", r.mediaLocatorZelMediaURI);
  if (!(r.asset == ZelCL::AssetName{})) zp::AddToObject(o, "asset", r.asset);
  zp::AddToObject(o, "transferJobURL", r.transferJobURL);
  // The numbers are added even when zero. A bytesToTransfer of 0 has a meaning of its own: the
  // receiver answers OK and finishes that file without a copy.
  zp::AddToObject(o, "fileIndex", r.fileIndex);
  zp::AddToObject(o, "nTotalFiles", r.nTotalFiles);
  zp::AddToObject(o, "nBytesTransferred", r.nBytesTransferred);
  zp::AddToObject(o, "nTotalBytes", r.nTotalBytes);
  return o;
}

// FileTransferReceiver::OnFinishedTransfer makes JSON text of this object and sends it over the
// session after each file.
VariantPtr ToVariant(const ZelMediaTransferSingleFileFinished& r) {
  VariantPtr o = ms::MakeObject();
  zp::AddToObject(o, "transferGuid", r.transferGuid);
  zp::AddToObject(o, "filesFinished", r.filesFinished);
  zp::AddToObject(o, "totalFiles", r.totalFiles);
  zp::AddToObject(o, "state", r.state);
  return o;
}

// Only forwards, so that lists are written under the same name as single records.
VariantPtr ToVariant(const std::vector<ZelFileTransferItem>& r) { return zp::ToVariant(r); }
VariantPtr ToVariant(const std::vector<FileAndOffset>& r) { return zp::ToVariant(r); }

// Readers.

void FromVariant(const Variant& v, ZelFileTransferItem& out) {
  zp::ObjectRef o(v);
  // Reading fills a local record: if "transfer" has the wrong kind, out still holds its old value
  // although src and dest were already read. On success out is replaced whole, so a key missing
  // from v ends as the default and not as what out held before. The other record readers follow
  // the same pattern.
  ZelFileTransferItem r;
  zp::GetOptionalInObject(o, "src", r.src);
  zp::GetOptionalInObject(o, "dest", r.dest);
  zp::GetOptionalInObject(o, "baseFile", r.baseFile);
  zp::GetOptionalInObject(o, "transfer", r.transfer);
  out = std::move(r);
}

void FromVariant(const Variant& v, ZelFileTransferJobRequest& out) {
  zp::ObjectRef o(v);
  ZelFileTransferJobRequest r;
  zp::GetOptionalInObject(o, "jobURL", r.jobURL);
  zp::GetOptionalInObject(o, "productionID", r.productionID);
  // The list is read before out is assigned, so an item that throws leaves the caller's whole
  // request as it was.
  zp::GetOptionalInObject(o, "files", r.files);
  out = std::move(r);
}

void FromVariant(const Variant& v, FileAndOffset& out) {
  zp::ObjectRef o(v);
  FileAndOffset r;
  zp::GetOptionalInObject(o, "file", r.file);
  // A missing offset stays 0, so after reading it cannot be told from an offset sent as 0.
  zp::GetOptionalInObject(o, "offset", r.offset);
  out = std::move(r);
}

void FromVariant(const Variant& v, ZelFileTransferJobResponse& out) {
  zp::ObjectRef o(v);
  ZelFileTransferJobResponse r;
  zp::GetOptionalInObject(o, "jobURL", r.jobURL);
  zp::GetOptionalInObject(o, "jobState", r.jobState);
  zp::GetOptionalInObject(o, "jobStatusCode", r.jobStatusCode);
  zp::GetOptionalInObject(o, "jobStatusMessage", r.jobStatusMessage);
  zp::GetOptionalInObject(o, "files", r.files);
  out = std::move(r);
}

// Checks kinds but not values: ranges and overflow are left to FileTransferReceiver::CheckRequest.
// An empty object, for example, reads as file 0 of 0, which that check refuses.
void FromVariant(const Variant& v, ZelMediaTransferSingleFile& out) {
  zp::ObjectRef o(v);
  ZelMediaTransferSingleFile r;
  zp::GetOptionalInObject(o, "zelmediauri", r.zelmediauri);
  zp::GetOptionalInObject(o, "bytesToTransfer", r.bytesToTransfer);
  zp::GetOptionalInObject(o, "mediaLocatorID", r.mediaLocatorID);
  zp::GetOptionalInObject(o, "mediaLocatorZelMediaURI", r.mediaLocatorZelMediaURI);
  zp::GetOptionalInObject(o, "asset", r.asset);
  zp::GetOptionalInObject(o, "transferJobURL", r.transferJobURL);
  zp::GetOptionalInObject(o, "fileIndex", r.fileIndex);
  zp::GetOptionalInObject(o, "nTotalFiles", r.nTotalFiles);
  zp::GetOptionalInObject(o, "nBytesTransferred", r.nBytesTransferred);
  zp::GetOptionalInObject(o, "nTotalBytes", r.nTotalBytes);
  out = std::move(r);
}

void FromVariant(const Variant& v, ZelMediaTransferSingleFileFinished& out) {
  zp::ObjectRef o(v);
  ZelMediaTransferSingleFileFinished r;
  zp::GetOptionalInObject(o, "transferGuid", r.transferGuid);
  zp::GetOptionalInObject(o, "filesFinished", r.filesFinished);
  zp::GetOptionalInObject(o, "totalFiles", r.totalFiles);
  // A plain number on the wire. The receiver casts its copier state to it, so renumbering those
  // states would change what peers read.
  zp::GetOptionalInObject(o, "state", r.state);
  out = std::move(r);
}

// Unlike the record readers, this hands out straight to the list reader, whose own rules decide
// what out holds after a failure.
void FromVariant(const Variant& v, std::vector<ZelFileTransferItem>& out) {
  zp::FromVariant(v, out);
}
void FromVariant(const Variant& v, std::vector<FileAndOffset>& out) { zp::FromVariant(v, out); }

}  // namespace FileTransferProtocol
