#pragma once
// URLs of the product family: "zelmedia://<mount label>/<segment>/..." names a
// file below a mount point, "zelsynthetic://<importer id>" a synthetic source.
// Text in and out is UTF-16. Parsing is strict so that a URL can never name a
// path outside its mount point: "." and ".." segments, and segments holding a
// NUL or an encoded '/', are refused on both sides.
#include <string>
#include <vector>

namespace zelurl {

// A parsed absolute URI (RFC 3986). A text that is not one gives a URI that
// is of neither kind below.
class URI {
 public:
  URI() = default;
  virtual ~URI() = default;

  std::u16string GetURIString() const;
  bool IsValid() const { return mValid; }
  // Lower-case scheme, empty when not valid.
  const std::string& GetScheme() const { return mScheme; }

 protected:
  friend bool Create(const std::u16string& text, URI& out);
  bool mValid = false;
  std::string mScheme;
  std::string mText;  // UTF-8, as parsed or as made
};

// False (and an invalid out) when the text is not an absolute URI.
bool Create(const std::u16string& text, URI& out);

namespace zelmedia {

bool IsZelMediaURI(const URI& uri);

class URL : public URI {
 public:
  URL() = default;
  std::u16string GetMountPoint() const;
  // Decoded, non-empty segments below the mount point.
  const std::vector<std::u16string>& GetPathSegments() const { return mSegments; }

 private:
  friend bool Create(const URI& uri, URL& out);
  friend bool CreateFromMountPointAndPath(const std::u16string& label, const std::u16string& path,
                                          URL& out);
  void Rebuild();
  std::string mLabel;  // UTF-8, decoded
  std::vector<std::u16string> mSegments;
  std::vector<std::string> mSegmentsUTF8;
};

// Refuses a query, a fragment, user info, a port, malformed escapes, invalid
// UTF-8 and segments that are ".", ".." or hold NUL or '/' once decoded. An
// empty label is accepted. out is left unchanged on failure.
bool Create(const URI& uri, URL& out);

// path is split at '/', empty segments dropped; refuses an empty label and
// segments that are ".", ".." or hold NUL. out is left unchanged on failure.
bool CreateFromMountPointAndPath(const std::u16string& label, const std::u16string& path, URL& out);

// localRoot (without trailing '/') + "/" + the segments joined with '/'.
std::u16string SubstituteMountPointAndReturnPath(const URL& url, const std::u16string& localRoot);

}  // namespace zelmedia

namespace zelsynthetic {

bool IsZelSyntheticURI(const URI& uri);

class URL : public URI {
 public:
  URL() = default;
  std::u16string GetSyntheticImporterID() const;

 private:
  friend bool Create(const URI& uri, URL& out);
  friend bool CreateFromImporterID(const std::u16string& id, URL& out);
  std::string mImporterID;  // UTF-8, decoded
};

// Refuses an empty id, a path, a query, a fragment, user info and a port.
bool Create(const URI& uri, URL& out);
bool CreateFromImporterID(const std::u16string& id, URL& out);

}  // namespace zelsynthetic

}  // namespace zelurl
