#pragma once
#include <exception>
#include <filesystem>
#include <string>

namespace moxcore::filesupport {

// A folder failure. The message is a localizable key with its default text and
// one placeholder "@0" for the folder's full path.
class DirectoryException : public std::exception {
 public:
  DirectoryException(std::string localizableMessage, std::u16string path);
  const char* what() const noexcept override { return mText.c_str(); }
  // "$$$/key=default text @0"
  const std::string& LocalizableMessage() const { return mMessage; }
  const std::u16string& Path() const { return mPath; }

 private:
  std::string mMessage;
  std::u16string mPath;
  std::string mText;
};

// A folder by path. UTF-16 at the interface, UTF-8 at the system calls.
class Dir {
 public:
  Dir() = default;
  explicit Dir(const std::u16string& path);
  Dir(const Dir& parent, const std::u16string& name);

  bool Exists() const;
  // Creates this folder; its parent must exist. An existing folder is no failure.
  void Create() const;
  // Deletes this folder with what it holds. A missing folder is no failure.
  void Delete() const;
  std::u16string FullPath() const;
  // The enclosing folder; the root and the empty path are their own parent.
  Dir Parent() const;

  const std::filesystem::path& NativePath() const { return mPath; }

 private:
  static Dir FromNative(std::filesystem::path path) {
    Dir d;
    d.mPath = std::move(path);
    return d;
  }
  std::filesystem::path mPath;
};

}  // namespace moxcore::filesupport
