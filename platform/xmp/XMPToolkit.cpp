#include "xmp/XMPToolkit.h"

#include <exempi/xmp.h>

#include <mutex>
#include <string_view>
#include <utility>

namespace xmpkit {

namespace {

// Exempi's terminate would pull the toolkit from under packets other threads
// still hold, so it is never called while the process runs.
void EnsureInitialized() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = xmp_init(); });
  if (!ok) throw ToolkitError(xmp_get_error(), "XMP toolkit failed to initialize");
}

class Text {
 public:
  Text() : mText(xmp_string_new()) {
    if (!mText) throw ToolkitError(xmp_get_error(), "XMP toolkit could not allocate a string");
  }
  ~Text() { xmp_string_free(mText); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  XmpStringPtr Get() const { return mText; }
  std::string Str() const { return std::string(xmp_string_cstr(mText), xmp_string_len(mText)); }

 private:
  XmpStringPtr mText;
};

std::string NamespaceURIOfPrefix(const char* prefix) {
  EnsureInitialized();
  Text uri;
  if (!xmp_prefix_namespace_uri(prefix, uri.Get()) || xmp_string_len(uri.Get()) == 0) {
    throw ToolkitError(xmp_get_error(), std::string("XMP toolkit has no namespace for ") + prefix);
  }
  return uri.Str();
}

// The prefix (with its colon) under which Exempi knows the event fields, for
// field paths: a packet may declare the namespace under any prefix of its own.
const std::string& ResourceEventFieldPrefix() {
  static const std::string prefix = [] {
    Text p;
    if (!xmp_namespace_prefix(ResourceEventNamespaceURI().c_str(), p.Get())) {
      throw ToolkitError(xmp_get_error(), "XMP toolkit has no prefix for resource events");
    }
    return p.Str();
  }();
  return prefix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// a equals b, or a is an ancestor of b in the part tree ("/" is the root).
bool IsSameOrAncestor(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a == "/") return !b.empty() && b.front() == '/';
  return b.size() > a.size() && b.substr(0, a.size()) == a && b[a.size()] == '/';
}

bool ChangedListNames(std::string_view changed, const std::vector<std::string>& parts) {
  while (!changed.empty()) {
    size_t end = changed.find(';');
    std::string_view entry = Trim(changed.substr(0, end));
    changed = end == std::string_view::npos ? std::string_view() : changed.substr(end + 1);
    if (entry.empty()) continue;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (IsSameOrAncestor(entry, part) || IsSameOrAncestor(part, entry)) return true;
    }
  }
  return false;
}

}  // namespace

ToolkitError::ToolkitError(int code, std::string text)
    : mCode(code), mText(std::move(text) + " (toolkit error " + std::to_string(code) + ")") {}

const std::string& MediaManagementNamespaceURI() {
  static const std::string uri = NamespaceURIOfPrefix("xmpMM");
  return uri;
}

const std::string& ResourceEventNamespaceURI() {
  static const std::string uri = NamespaceURIOfPrefix("stEvt");
  return uri;
}

Packet::Packet(const void* data, size_t size) {
  EnsureInitialized();
  // xmp_new parses with options 0; xmp_parse would demand an x:xmpmeta wrapper.
  // Its parser stops at a DOCTYPE (XML error), so no entity is ever expanded.
  XmpPtr meta = xmp_new(size ? static_cast<const char*>(data) : "", size);
  if (!meta) throw ToolkitError(xmp_get_error(), "XMP packet does not parse");
  mMeta = meta;
}

Packet::~Packet() {
  if (mMeta) xmp_free(static_cast<XmpPtr>(mMeta));
}

void DocumentOperations::Open(const Packet& packet, const std::string& mimeType) {
  mPacket = &packet;
  mMimeType = mimeType;
}

std::string DocumentOperations::GetPartChangeID(const std::vector<std::string>& partPaths) const {
  if (!mPacket) throw ToolkitError(0, "XMP document operations are not open");
  auto meta = static_cast<XmpPtr>(mPacket->mMeta);
  const std::string& mm = MediaManagementNamespaceURI();
  const std::string& evt = ResourceEventFieldPrefix();

  // Exempi counts no array items; History[n] exists for n = 1..count.
  int32_t count = 0;
  while (
      xmp_has_property(meta, mm.c_str(), ("History[" + std::to_string(count + 1) + "]").c_str())) {
    ++count;
  }

  Text value;
  auto field = [&](int32_t index, const char* name, std::string& out) {
    std::string path = "History[" + std::to_string(index) + "]/" + evt + name;
    if (!xmp_get_property(meta, mm.c_str(), path.c_str(), value.Get(), nullptr)) return false;
    out = value.Str();
    return true;
  };
  std::string action, changed, instanceID;
  for (int32_t i = count; i >= 1; --i) {
    if (!field(i, "action", action)) continue;
    bool counts = false;
    if (action == "saved") {
      counts = !field(i, "changed", changed) || ChangedListNames(changed, partPaths);
    } else if (action == "created" || action == "converted" || action == "copied") {
      counts = true;
    }
    if (!counts) continue;
    if (!field(i, "instanceID", instanceID)) instanceID.clear();
    return instanceID;
  }
  return {};
}

}  // namespace xmpkit
