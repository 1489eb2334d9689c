/*
 * Wraps std::filesystem calls in their error_code forms and turns failures of Create and Delete
 * into DirectoryException, while Exists just answers false. An empty path never exists and cannot
 * be created or deleted.
 */
#include "moxcore/filesupport/Dir.h"

#include <system_error>

#include "moxcore/utility/UTF.h"

namespace moxcore::filesupport {

using moxcore::utility::UTF16to8;
using moxcore::utility::UTF8to16;

namespace {
const char* const kCreateFailed = "$$$/moxcore/Dir/CreateFailed=The folder could not be created: @0";
const char* const kDeleteFailed = "$$$/moxcore/Dir/DeleteFailed=The folder could not be deleted: @0";

// Builds the UTF-8 text for what(): the key up to the first '=' is dropped and the first "@0"
// becomes the path.
std::string DefaultText(const std::string& message, const std::u16string& path) {
  std::string text = message;
  size_t eq = text.find('=');
  if (text.rfind("$$$/", 0) == 0 && eq != std::string::npos) text.erase(0, eq + 1);
  size_t at = text.find("@0");
  if (at != std::string::npos) text.replace(at, 2, UTF16to8(path));
  return text;
}
}  // namespace

// mText is built from the two moved-in members, so it must stay declared after them.
DirectoryException::DirectoryException(std::string localizableMessage, std::u16string path)
    : mMessage(std::move(localizableMessage)),
      mPath(std::move(path)),
      mText(DefaultText(mMessage, mPath)) {}

Dir::Dir(const std::u16string& path) : mPath(UTF16to8(path)) {}

Dir::Dir(const Dir& parent, const std::u16string& name) : mPath(parent.mPath / UTF16to8(name)) {}

bool Dir::Exists() const {
  std::error_code ec;
  return !mPath.empty() && std::filesystem::is_directory(mPath, ec);
}

void Dir::Create() const {
  std::error_code ec;
  if (mPath.empty()) throw DirectoryException(kCreateFailed, FullPath());
  std::filesystem::create_directory(mPath, ec);
  // Checking Exists as well makes sure that what stands at the path is a folder.
  if (ec || !Exists()) throw DirectoryException(kCreateFailed, FullPath());
}

void Dir::Delete() const {
  std::error_code ec;
  if (mPath.empty()) throw DirectoryException(kDeleteFailed, FullPath());
  std::filesystem::remove_all(mPath, ec);
  if (ec) throw DirectoryException(kDeleteFailed, FullPath());
}

std::u16string Dir::FullPath() const { return UTF8to16(mPath.string()); }

Dir Dir::Parent() const {
  // "a/b/" names the same folder as "a/b".
  std::filesystem::path p = mPath;
  // "a/b/" has no filename, so one step up only drops the slash; the next step then gives "a". The
  // root is left out.
  if (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return FromNative(p.parent_path());
}

}  // namespace moxcore::filesupport
