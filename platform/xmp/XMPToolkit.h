#pragma once
// The XMP toolkit as the library calls it: parse a packet, open document
// operations on it, ask for the change id of a list of parts. Parsing and
// property reads are Exempi's; the part change id is ours (rule below).
//
// Part change id rule (stored hashes depend on it; never change it):
// - walk xmpMM:History from the newest event (the last item) to the oldest;
// - an event counts as changing a part of the list when its stEvt:action is
//   "saved" and its stEvt:changed (a ';'-separated list of part paths) names
//   that part, an ancestor of it or a descendant of it, or is absent (a saved
//   event without it changed every part); or when its action is "created",
//   "converted" or "copied" (every part); any other action is passed over;
// - the answer is the stEvt:instanceID of the first event that counts. No
//   history, no event that counts or an empty instanceID give the empty text.
//
// A packet holding a DOCTYPE is refused with ToolkitError: Exempi's parser
// stops at one, so no entity of a document type is expanded.
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace xmpkit {

// Every failure of the toolkit: a packet it cannot parse, a call on an object
// that is not open.
class ToolkitError : public std::exception {
 public:
  // code: Exempi's error code, 0 when the failure is the layer's own.
  ToolkitError(int code, std::string text);
  const char* what() const noexcept override { return mText.c_str(); }
  int Code() const noexcept { return mCode; }

 private:
  int mCode;
  std::string mText;
};

// A parsed packet: all the bytes of a buffer, parse options 0; a bare rdf:RDF
// packet without the x:xmpmeta wrapper parses too.
class Packet {
 public:
  Packet(const void* data, size_t size);
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

 private:
  friend class DocumentOperations;
  void* mMeta = nullptr;
};

// Operations on one parsed packet; it must outlive them.
class DocumentOperations {
 public:
  DocumentOperations() = default;
  ~DocumentOperations() = default;
  DocumentOperations(const DocumentOperations&) = delete;
  DocumentOperations& operator=(const DocumentOperations&) = delete;

  // The MIME type is kept for the toolkit's sake; no rule here reads it.
  void Open(const Packet& packet, const std::string& mimeType);
  // The change id of the parts (paths such as "/metadata") by the rule above;
  // 8-bit text, empty when there is none. Raises ToolkitError before Open.
  std::string GetPartChangeID(const std::vector<std::string>& partPaths) const;

 private:
  const Packet* mPacket = nullptr;
  std::string mMimeType;
};

// The namespace URIs Exempi registers for the two prefixes the rule reads.
const std::string& MediaManagementNamespaceURI();  // "xmpMM"
const std::string& ResourceEventNamespaceURI();    // "stEvt"

}  // namespace xmpkit
