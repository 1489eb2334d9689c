/*
 * Parses and builds zelmedia and zelsynthetic URIs, moving between UTF-16 at the interface and
 * UTF-8 inside. A text first becomes a generic URI, which keeps its spelling and a lowercased
 * scheme; the Create of each scheme then takes that URI, decodes its parts, checks them and writes
 * the text anew. A second way in builds the same URLs from plain, unencoded parts. Either way
 * equal parts give equal text, since both ways encode alike.
 */
#include "zelurl/ZelURL.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>

#include "moxcore/utility/UTF.h"

namespace zelurl {
namespace {

namespace bu = boost::urls;
using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

constexpr const char* kZelMediaScheme = "zelmedia";
constexpr const char* kZelSyntheticScheme = "zelsynthetic";

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so the lambda takes each character as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Everything but letters, digits and "-", ".", "_", "~" becomes percent escapes, so a "/" inside a
// label cannot start a path.
std::string Encode(std::string_view s) { return bu::encode(s, bu::unreserved_chars); }

// UTF-16 that does not convert back to itself held unpaired surrogates.
bool ToUTF8Exact(const std::u16string& in, std::string& out) {
  out = UTF16to8(in);
  return UTF8to16(out) == in;
}

// Expects decoded text, so that "%2E%2E" is caught as "..". With slashForbidden a decoded "%2F" is
// refused too; otherwise one segment would turn into two once the path is joined.
bool IsForbiddenSegment(std::string_view s, bool slashForbidden) {
  if (s == "." || s == "..") return true;
  if (s.find('\0') != std::string_view::npos) return true;
  if (slashForbidden && s.find('/') != std::string_view::npos) return true;
  return !moxcore::utility::IsValidUTF8(s);
}

// The view of a text that Create accepted; empty on a malformed text.
bool Parse(const std::string& text, bu::url_view& out) {
  auto r = bu::parse_uri(text);
  if (!r) return false;
  // The view points into text and owns nothing, so the caller's string must outlive it unchanged.
  out = *r;
  return true;
}

}  // namespace

std::u16string URI::GetURIString() const { return UTF8to16(mText); }

bool Create(const std::u16string& text, URI& out) {
  out = URI();
  std::string utf8;
  if (!ToUTF8Exact(text, utf8)) return false;
  bu::url_view v;
  if (!Parse(utf8, v)) return false;
  out.mValid = true;
  // Read the scheme before utf8 is moved from, because v still points into it.
  out.mScheme = Lower(v.scheme());
  out.mText = std::move(utf8);
  return true;
}

namespace zelmedia {

bool IsZelMediaURI(const URI& uri) { return uri.IsValid() && uri.GetScheme() == kZelMediaScheme; }

std::u16string URL::GetMountPoint() const { return UTF8to16(mLabel); }

// Derives the text and the UTF-16 segments from mLabel and mSegmentsUTF8; call it after changing
// either, or they disagree.
void URL::Rebuild() {
  mValid = true;
  mScheme = kZelMediaScheme;
  mText = std::string(kZelMediaScheme) + "://" + Encode(mLabel);
  for (const auto& s : mSegmentsUTF8) mText += "/" + Encode(s);
  mSegments.clear();
  for (const auto& s : mSegmentsUTF8) mSegments.push_back(UTF8to16(s));
}

bool Create(const URI& uri, URL& out) {
  if (!IsZelMediaURI(uri)) return false;
  std::string text = UTF16to8(uri.GetURIString());
  bu::url_view v;
  if (!Parse(text, v)) return false;
  if (!v.has_authority() || v.has_userinfo() || v.has_port() || v.has_query() || v.has_fragment())
    return false;
  std::string label = v.encoded_host().decode();
  if (label.find('\0') != std::string::npos || !moxcore::utility::IsValidUTF8(label)) return false;
  std::vector<std::string> segments;
  for (auto seg : v.encoded_segments()) {
    std::string s = seg.decode();
    if (s.empty()) continue;
    if (IsForbiddenSegment(s, true)) return false;
    segments.push_back(std::move(s));
  }
  URL made;
  made.mLabel = std::move(label);
  made.mSegmentsUTF8 = std::move(segments);
  made.Rebuild();
  out = std::move(made);
  return true;
}

// The path is taken literally, not decoded: "%20" in it ends up as "%2520" in the URL text.
bool CreateFromMountPointAndPath(const std::u16string& label, const std::u16string& path,
                                 URL& out) {
  std::string label8, path8;
  if (label.empty() || !ToUTF8Exact(label, label8) || !ToUTF8Exact(path, path8)) return false;
  if (label8.find('\0') != std::string::npos) return false;
  std::vector<std::string> segments;
  size_t start = 0;
  // "<=" lets an empty path make one harmless pass. "/a//b" yields "", "a", "", "b", and the empty
  // pieces are dropped; start then reaches 6, past size 5, and the loop ends.
  while (start <= path8.size()) {
    size_t end = path8.find('/', start);
    if (end == std::string::npos) end = path8.size();
    std::string s = path8.substr(start, end - start);
    if (!s.empty()) {
      if (IsForbiddenSegment(s, false)) return false;
      segments.push_back(std::move(s));
    }
    start = end + 1;
  }
  URL made;
  made.mLabel = std::move(label8);
  made.mSegmentsUTF8 = std::move(segments);
  made.Rebuild();
  out = std::move(made);
  return true;
}

// The label plays no part in the result. Root "/Vol/X/" with segments a and b gives "/Vol/X/a/b";
// without segments the result is "/Vol/X/", and a root of "/" stays "/".
std::u16string SubstituteMountPointAndReturnPath(const URL& url, const std::u16string& localRoot) {
  std::u16string out = localRoot;
  while (!out.empty() && out.back() == u'/') out.pop_back();
  out += u'/';
  bool first = true;
  for (const auto& s : url.GetPathSegments()) {
    if (!first) out += u'/';
    out += s;
    first = false;
  }
  return out;
}

}  // namespace zelmedia

namespace zelsynthetic {

bool IsZelSyntheticURI(const URI& uri) {
  return uri.IsValid() && uri.GetScheme() == kZelSyntheticScheme;
}

std::u16string URL::GetSyntheticImporterID() const { return UTF8to16(mImporterID); }

bool Create(const URI& uri, URL& out) {
  if (!IsZelSyntheticURI(uri)) return false;
  std::string text = UTF16to8(uri.GetURIString());
  bu::url_view v;
  if (!Parse(text, v)) return false;
  // The importer id is the whole content, so even a lone trailing "/" is refused.
  if (!v.has_authority() || v.has_userinfo() || v.has_port() || v.has_query() || v.has_fragment() ||
      !v.encoded_path().empty())
    return false;
  std::string id = v.encoded_host().decode();
  if (id.empty() || id.find('\0') != std::string::npos || !moxcore::utility::IsValidUTF8(id))
    return false;
  URL made;
  made.mValid = true;
  made.mScheme = kZelSyntheticScheme;
  made.mImporterID = id;
  made.mText = std::string(kZelSyntheticScheme) + "://" + Encode(id);
  out = std::move(made);
  return true;
}

bool CreateFromImporterID(const std::u16string& id, URL& out) {
  std::string id8;
  // The exact round trip refuses unpaired surrogates, which could not be recovered from the stored
  // UTF-8 id.
  if (id.empty() || !ToUTF8Exact(id, id8) || id8.find('\0') != std::string::npos) return false;
  URL made;
  made.mValid = true;
  made.mScheme = kZelSyntheticScheme;
  made.mImporterID = id8;
  made.mText = std::string(kZelSyntheticScheme) + "://" + Encode(id8);
  out = std::move(made);
  return true;
}

}  // namespace zelsynthetic

}  // namespace zelurl
