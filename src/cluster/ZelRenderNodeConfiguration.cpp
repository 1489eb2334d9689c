/*
 * Turns JSON text into an immutable, reference-counted configuration that maps media URLs to local
 * paths and gives out addresses, ports and an identity. The file factory loads the bytes and hands
 * them to the text factory, which parses them into a Data; the local host factory fills a Data by
 * itself. Both ways end in CreateInstance and Publish, which returns the object as its interface.
 * File problems give a null reference, whereas bad content throws.
 */
#include "cluster/ZelRenderNodeConfiguration.h"

#include <boost/any.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "cluster/HashGuidBuilder.h"
#include "moxcore/debug/Assert.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"
#include "moxcore/utility/UTF.h"
#include "olm/MakeString.h"
#include "zelurl/ZelURL.h"

namespace ZelCluster {
namespace {

namespace ms = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::UTF16to8;

const char* const kFunctionGetMediaFilePathFromURL =
    "ZelCluster::ZelRenderNodeConfiguration::GetMediaFilePathFromURL";
const moxcore::utility::ImmutableString kLocalHostMountPointLabelPrefix("localhost-");

// The reference form of any_cast throws on a value that is not text. The result refers into v and
// must not outlive it.
const std::string& GetText(const ms::Variant& v) { return boost::any_cast<const std::string&>(v); }

// An absent key reads as empty text, so callers cannot tell it from a key that holds "".
std::u16string TextMember(const ms::Object& o, const std::string& key) {
  ms::VariantPtr v = ms::GetVariantInObject(o, key);
  return v ? Olm::MakeString(GetText(*v)) : std::u16string();
}

// A port read modulo 2^16 would name another, valid port: refuse it instead.
uint16_t PortMember(const ms::Object& o, const std::string& key) {
  ms::VariantPtr v = ms::GetVariantInObject(o, key);
  if (!v) return 0;
  bool inRange;
  std::string text;
  // A number may be held as unsigned or signed 64-bit. The pointer form of any_cast gives null on
  // a mismatch, so the unsigned kind can be tried first; the value form below then throws for
  // anything that is not a signed integer either.
  if (const auto* u = boost::any_cast<uint64_t>(v.get())) {
    inRange = *u <= 65535;
    text = std::to_string(*u);
  } else {
    int64_t i = boost::any_cast<int64_t>(*v);
    inRange = i >= 0 && i <= 65535;
    text = std::to_string(i);
    // Signed values must leave here, since the last line of the function reads only the unsigned
    // kind. A value of -1 fails the range test and goes on to the throw.
    if (inRange) return static_cast<uint16_t>(i);
  }
  if (!inRange) {
    std::string msg = "Error: port \"" + key + "\" out of range: " + text;
    MOX_TRACE("ZelRenderNodeConfiguration", 5, msg);
    throw std::out_of_range(msg);
  }
  return static_cast<uint16_t>(*boost::any_cast<uint64_t>(v.get()));
}

std::u16string LocalPath(const ms::Variant& mountPoint) {
  return TextMember(ms::AsObject(mountPoint), "localPath");
}

// Accepts two shapes: {"a": {"localPath": "/x"}} and [["a", {"localPath": "/x"}]] both map label a
// to /x. Because emplace does not overwrite, the first of two pairs with the same label wins. An
// entry without "localPath" is kept with an empty path.
void ReadMountPoints(const ms::Variant& v, MountPointMap& out) {
  if (ms::IsObject(v)) {
    for (const auto& [label, value] : ms::AsObject(v)) {
      // A null entry is reported like a value of the wrong kind, before it can be dereferenced.
      if (!value) throw boost::bad_any_cast();
      out.emplace(Olm::MakeString(label), LocalPath(*value));
    }
    return;
  }
  for (const auto& element : ms::AsArray(v)) {
    if (!element) throw boost::bad_any_cast();
    const ms::Array& pair = ms::AsArray(*element);
    // A peer's [] or ["a"] must not be read past its end.
    if (pair.size() != 2 || !pair[0] || !pair[1]) throw boost::bad_any_cast();
    out.emplace(Olm::MakeString(GetText(*pair[0])), LocalPath(*pair[1]));
  }
}

ZelRenderNodeConfiguration::Data ReadConfiguration(std::string_view utf8) {
  ms::VariantPtr root = ms::JSONParse(utf8);
  ms::VariantPtr wrapped = ms::GetVariantInObject(root, "SerializerWrappedObject");
  // The settings may sit at the root or inside the wrapper object; when the wrapper is present,
  // its siblings at the root are ignored. The reference points into the parsed tree, which root
  // and wrapped keep alive until the function returns.
  const ms::Object& o = ms::AsObject(wrapped ? *wrapped : *root);
  ZelRenderNodeConfiguration::Data d;
  d.zelsAddress = TextMember(o, "com.corvane.zel.zels.address");
  d.zelrAddress = TextMember(o, "com.corvane.zel.zelr.address");
  if (ms::VariantPtr mp = ms::GetVariantInObject(o, "com.corvane.zel.mountpoints"))
    ReadMountPoints(*mp, d.mountPoints);
  if (ms::VariantPtr ports = ms::GetVariantInObject(o, "com.corvane.zel.ports")) {
    const ms::Object& p = ms::AsObject(*ports);
    d.ports.rpc = PortMember(p, "rpc");
    d.ports.bts = PortMember(p, "bts");
  }
  // Left empty when absent, which makes RenderNodeIdentifier compute an identity instead.
  d.nodeID = TextMember(o, "com.corvane.zel.node.id");
  return d;
}

// The configuration's identity hash over its fields.
class IdentityHash : public ZelMedia::HashGuidBuilder {
 public:
  using HashGuidBuilder::HashGuidBuilder;
  void MixText(const std::u16string& s) { MixUTF16(s); }
  void MixPort(uint16_t p) { MixLE(p); }
};

Olm::InterfaceRef<IZelRenderNodeConfiguration> Publish(
    Olm::InterfaceRef<ZelRenderNodeConfiguration> created) {
  if (!created) throw Olm::NullInterfaceException();
  return Olm::InterfaceRef<IZelRenderNodeConfiguration>::QueryFrom(created.Get());
}

}  // namespace

const Olm::InterfaceID& IZelRenderNodeConfiguration::IID() {
  static const Olm::InterfaceID id("2D604FBA-E5F5-49B4-9017-724DF1D2D1B1");
  return id;
}

ZelRenderNodeConfiguration::ZelRenderNodeConfiguration(Data data) : mData(std::move(data)) {
  mOlmRefs.SetObject(static_cast<IZelRenderNodeConfiguration*>(this));
}

Olm::InterfaceRef<ZelRenderNodeConfiguration> ZelRenderNodeConfiguration::CreateInstance(
    Data data) {
  return Olm::InterfaceRef<ZelRenderNodeConfiguration>::Attach(
      new ZelRenderNodeConfiguration(std::move(data)));
}

int32_t ZelRenderNodeConfiguration::AddRef() { return mOlmRefs.AddRef(); }

int32_t ZelRenderNodeConfiguration::Release() {
  int32_t n = mOlmRefs.Release();
  // The count is copied to a local because deleting the object destroys mOlmRefs with it. The
  // destructor is private, so instances must live on the heap and end here.
  if (n == 0) delete this;
  return n;
}

Olm::Result ZelRenderNodeConfiguration::QueryInterfaceNoAddRef(const Olm::InterfaceID& iid,
                                                               void** out) {
  if (!out) return Olm::kResultFailure;
  // Both ids give the same address, and no reference is added; a caller who wants to keep the
  // pointer uses QueryInterface.
  if (iid == IZelRenderNodeConfiguration::IID() || iid == Olm::OlmUnknown::IID()) {
    *out = static_cast<Olm::OlmUnknown*>(static_cast<IZelRenderNodeConfiguration*>(this));
    return Olm::kSuccess;
  }
  *out = nullptr;
  return Olm::kResultNoInterface;
}

Olm::Result ZelRenderNodeConfiguration::QueryInterface(const Olm::InterfaceID& iid, void** out) {
  Olm::Result r = QueryInterfaceNoAddRef(iid, out);
  // Only a successful query adds a reference, so a caller has nothing to release after a failure.
  if (r == Olm::kSuccess) AddRef();
  return r;
}

Olm::InterfaceRef<ZelRenderNodeConfiguration> ZelRenderNodeConfiguration::GetInterfaceRef() {
  return Olm::InterfaceRef<ZelRenderNodeConfiguration>(this);
}

Olm::WeakReference ZelRenderNodeConfiguration::GetWeakReference() {
  return mOlmRefs.GetWeakReference();
}

// Handles two kinds of URL and returns false for others. MOX_ASSERT serves as the condition
// itself, so a malformed URL is reported and then refused, with path left as it was.
bool ZelRenderNodeConfiguration::GetMediaFilePathFromURL(const std::u16string& url,
                                                         std::u16string& path) const {
  zelurl::URI uri;
  zelurl::Create(url, uri);
  if (zelurl::zelmedia::IsZelMediaURI(uri)) {
    zelurl::zelmedia::URL zurl;
    bool created = zelurl::zelmedia::Create(uri, zurl);
    if (!MOX_ASSERT(created, "Unable to create zelmedia URL from given path: " + UTF16to8(url),
                    kFunctionGetMediaFilePathFromURL))
      return false;
    std::u16string mountPoint = zurl.GetMountPoint();
    if (!MOX_ASSERT(!mountPoint.empty(), "No mount point found for given path: " + UTF16to8(url),
                    kFunctionGetMediaFilePathFromURL))
      return false;
    // Labels must match exactly. An unknown one is only traced, unlike a malformed URL, which
    // asserts.
    auto it = mData.mountPoints.find(mountPoint);
    if (it == mData.mountPoints.end()) {
      MOX_TRACE("ZelRenderNodeConfiguration", 6,
                "No mapping found for given mount point: " << UTF16to8(mountPoint));
      return false;
    }
    path = zelurl::zelmedia::SubstituteMountPointAndReturnPath(zurl, it->second);
    return true;
  }
  if (zelurl::zelsynthetic::IsZelSyntheticURI(uri)) {
    zelurl::zelsynthetic::URL surl;
    bool created = zelurl::zelsynthetic::Create(uri, surl);
    if (!MOX_ASSERT(created, "Unable to create ZelSynthetic URL from url: " + UTF16to8(url),
                    kFunctionGetMediaFilePathFromURL))
      return false;
    // For a synthetic URL, path receives an importer ID rather than a place in the file system.
    path = surl.GetSyntheticImporterID();
    return true;
  }
  return false;
}

void ZelRenderNodeConfiguration::GetPorts(RenderNodePorts& ports) const { ports = mData.ports; }
std::u16string ZelRenderNodeConfiguration::GetZelSAddress() const { return mData.zelsAddress; }
std::u16string ZelRenderNodeConfiguration::GetZelRAddress() const { return mData.zelrAddress; }
// Replaces the whole content of the caller's map; nothing is merged.
void ZelRenderNodeConfiguration::GetMountPoints(MountPointMap& out) const {
  out = mData.mountPoints;
}

// A configured ID wins. Otherwise the identity is hashed from the other settings on each call, so
// changing an address, a port or a mount point changes it. The seed text and the mixing order are
// part of the result: altering either gives existing nodes new identities.
std::u16string ZelRenderNodeConfiguration::RenderNodeIdentifier() const {
  if (!mData.nodeID.empty()) return mData.nodeID;
  IdentityHash h("ZelRenderNodeConfiguration::RenderNodeIdentifier");
  h.MixText(mData.zelrAddress);
  h.MixText(mData.zelsAddress);
  // The map iterates in label order, so the order of the mount points in the file does not affect
  // the hash.
  for (const auto& [label, localPath] : mData.mountPoints) {
    h.MixText(label);
    h.MixText(localPath);
  }
  h.MixPort(mData.ports.rpc);
  h.MixPort(mData.ports.bts);
  return h.ToGuid().AsString();
}

Olm::InterfaceRef<IZelRenderNodeConfiguration> CreateRenderNodeConfigurationFromText(
    std::string_view utf8) {
  return Publish(ZelRenderNodeConfiguration::CreateInstance(ReadConfiguration(utf8)));
}

Olm::InterfaceRef<IZelRenderNodeConfiguration> CreateRenderNodeConfiguration(
    const std::u16string& filePath) {
  const std::string path8 = UTF16to8(filePath);
  const std::filesystem::path path(path8);
  std::error_code ec;
  // The error_code overload reports failure without throwing. A directory also ends up in this
  // branch.
  if (!std::filesystem::is_regular_file(path, ec)) {
    MOX_TRACE("ZelRenderNodeConfiguration", 5,
              "Error: Config file " << path8 << " does not exist.");
    return {};
  }
  uintmax_t size = std::filesystem::file_size(path, ec);
  std::string bytes;
  try {
    // Must precede the resize: on failure file_size returns the largest uintmax_t, which is no
    // usable length. Throwing joins this case to the common handler below.
    if (ec) throw std::filesystem::filesystem_error("size", path, ec);
    bytes.resize(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    // Throws at once if the file could not be opened, as failbit is already set by then. Later it
    // also turns a short read into an exception, for instance when the file shrank after its size
    // was taken.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    if (size) in.read(bytes.data(), static_cast<std::streamsize>(size));
  } catch (const std::exception&) {
    MOX_TRACE("VelmoraRenderer", 5,
              "Error: Could not read " << size << " bytes from file " << path8);
    return {};
  }
  if (bytes.empty()) {
    MOX_TRACE("ZelRenderNodeConfiguration", 5,
              "Error: Config file " << path8 << " does not exist.");
    return {};
  }
  // Stands outside the try block, so parse errors and out-of-range ports reach the caller instead
  // of becoming a null reference.
  return CreateRenderNodeConfigurationFromText(bytes);
}

moxcore::utility::ImmutableString GetLocalHostMountPointLabelPrefix() {
  return kLocalHostMountPointLabelPrefix;
}

std::u16string GetLocalHostName() { return Olm::MakeString(boost::asio::ip::host_name()); }

moxcore::utility::ImmutableString GetLocalHostMountPointLabel() {
  // On a host named "node7" the label is "localhost-node7".
  return moxcore::utility::ImmutableString(kLocalHostMountPointLabelPrefix.UTF8() +
                                           UTF16to8(GetLocalHostName()));
}

Olm::InterfaceRef<IZelRenderNodeConfiguration> CreateLocalHostRenderNodeConfiguration() {
  ZelRenderNodeConfiguration::Data d;
  // The one mount point has an empty local path, ports stay 0 and there is no node ID. The
  // identity is therefore hashed, and the host name in the label is what sets one machine apart
  // from another.
  d.mountPoints.emplace(GetLocalHostMountPointLabel().ToString(), std::u16string());
  return Publish(ZelRenderNodeConfiguration::CreateInstance(std::move(d)));
}

}  // namespace ZelCluster
