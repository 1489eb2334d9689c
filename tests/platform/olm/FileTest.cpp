/*
 * Checks the file wrapper against a real file system: opening, reading within a limit, creating,
 * writing, cutting and the mapping of system errors to results. Most error cases are provoked with
 * real files, links, permissions and devices, so they cover the path from the system call to the
 * result. CreateForWriting fixes access and sharing, leaving path and disposition to vary, and
 * WriteFolder gives each test its own folder. What was written is read back through separate
 * streams, not through the wrapper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "moxcore/filesupport/CommonDirs.h"
#include "moxcore/utility/UTF.h"
#include "olm/File.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(FileTest, OpenSizeAndReadAllWithinTheLimit) {
  // The process id keeps test runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("zel_file_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "five", std::ios::binary) << "12345";
    std::ofstream(dir / "empty", std::ios::binary);
  }
  Olm::File f;
  EXPECT_EQ(f.OpenReadOnly((dir / "missing").string()), Olm::kResultNotFound);
  // After a failed open there is no file, and the size is -1 rather than 0, which would mean an
  // empty file.
  EXPECT_EQ(f.GetSize(), -1);
  ASSERT_EQ(f.OpenReadOnly((dir / "five").string()), Olm::kSuccess);
  EXPECT_EQ(f.GetSize(), 5);
  std::vector<uint8_t> bytes;
  // A file over the limit is refused, not cut short. The next call, with a limit equal to the
  // size, still gets all five bytes.
  EXPECT_EQ(f.ReadAll(&bytes, 4), Olm::kResultFailure);
  ASSERT_EQ(f.ReadAll(&bytes, 5), Olm::kSuccess);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "12345");
  ASSERT_EQ(f.OpenReadOnly((dir / "empty").string()), Olm::kSuccess);
  // The vector still holds the five bytes from before, so ReadAll has to empty it.
  EXPECT_EQ(f.ReadAll(&bytes, 5), Olm::kSuccess);
  EXPECT_TRUE(bytes.empty());
  fs::remove_all(dir);
}

TEST(FileTest, ExecutableDirAndItsOverride) {
  namespace cd = moxcore::filesupport::commondirs;
  // Kept from before the override, to compare with once it has been lifted.
  std::string real = cd::ExecutableDir();
  EXPECT_TRUE(fs::exists(real + "/test_platform_olm")) << real;
  cd::SetExecutableDirForTesting("/tmp/elsewhere");
  EXPECT_EQ(cd::ExecutableDir(), "/tmp/elsewhere");
  cd::SetExecutableDirForTesting("");
  EXPECT_EQ(cd::ExecutableDir(), real);
}

}  // namespace

namespace {

namespace mu = moxcore::utility;

struct WriteFolder {
  zeltest::TempDir tmp;
  // Two spellings of one file: UTF-16 for the wrapper, the native path for the checks made around
  // it.
  std::u16string Path(const char* name) const { return mu::UTF8to16((tmp.Path() / name).string()); }
  fs::path Native(const char* name) const { return tmp.Path() / name; }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Olm::Result CreateForWriting(Olm::File& f, const std::u16string& path, uint32_t disposition) {
  return f.Create(path, Olm::kFileAccess_Write, Olm::kFileShareMode_None, disposition,
                  Olm::kFileAttributes_Normal, false);
}

TEST(FileWriteTest, EveryErrnoHasItsResult) {
  // Several errors share a result, such as the four for denied access. EINVAL and even 0 come out
  // like EIO, so no error number is ever turned into success.
  const std::pair<int, Olm::Result> rows[] = {
      {ENOSPC, Olm::MakeResult(0xA00F0002u)}, {EDQUOT, Olm::MakeResult(0xA00F0002u)},
      {ENOENT, Olm::MakeResult(0xA00F0003u)}, {ENOTDIR, Olm::MakeResult(0xA00F0004u)},
      {EACCES, Olm::MakeResult(0xA00F0005u)}, {EPERM, Olm::MakeResult(0xA00F0005u)},
      {EROFS, Olm::MakeResult(0xA00F0005u)},  {ELOOP, Olm::MakeResult(0xA00F0005u)},
      {EEXIST, Olm::MakeResult(0xA00F000Au)}, {EIO, Olm::MakeResult(0xA00F0001u)},
      {EINVAL, Olm::MakeResult(0xA00F0001u)}, {0, Olm::MakeResult(0xA00F0001u)},
  };
  for (auto [error, result] : rows) EXPECT_EQ(Olm::ResultFromErrno(error), result) << error;
}

// Each row provokes its errno through the system itself.
TEST(FileWriteTest, CreateMapsWhatTheSystemSays) {
  WriteFolder dir;
  std::ofstream(dir.Native("existing")) << "old";
  fs::create_symlink(dir.Native("existing"), dir.Native("link"));
  Olm::File f;

  EXPECT_EQ(CreateForWriting(f, dir.Path("missing"), Olm::kFileCreateDisposition_OpenExisting),
            Olm::kResultNotFound);
  // Opening an existing file must not create one as a side effect.
  EXPECT_FALSE(fs::exists(dir.Native("missing")));
  EXPECT_EQ(CreateForWriting(f, dir.Path("existing"), Olm::kFileCreateDisposition_CreateNew),
            Olm::kResultFileExists);
  // A plain file stands where a folder is needed, which the system reports as ENOTDIR.
  EXPECT_EQ(CreateForWriting(f, dir.Path("existing/below"), Olm::kFileCreateDisposition_CreateNew),
            Olm::kResultPathNotFound);
  // A link as the last component is never followed, to open or to create.
  EXPECT_EQ(CreateForWriting(f, dir.Path("link"), Olm::kFileCreateDisposition_OpenExisting),
            Olm::kResultAccessDenied);
  // For CreateNew the link is itself a name already taken, so the result is that the file exists
  // and not that access is denied.
  EXPECT_EQ(CreateForWriting(f, dir.Path("link"), Olm::kFileCreateDisposition_CreateNew),
            Olm::kResultFileExists);
  // None of the refused calls may have emptied or changed the link's target.
  EXPECT_EQ(Contents(dir.Native("existing")), "old");
  EXPECT_FALSE(f.IsOpen());

  // Refused writes: a folder we may not write into, or, as root, a file the
  // kernel itself refuses to open for writing.
  fs::create_directories(dir.Native("locked"));
  // Without write permission no file can be created inside. Root is not held back by these bits,
  // hence the other path below.
  fs::permissions(dir.Native("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  std::u16string refused = dir.Path("locked/f");
  if (::geteuid() == 0) refused = u"/sys/kernel/notes";
  if (::geteuid() != 0 || fs::exists("/sys/kernel/notes")) {
    EXPECT_EQ(CreateForWriting(f, refused,
                               ::geteuid() == 0 ? Olm::kFileCreateDisposition_OpenExisting
                                                : Olm::kFileCreateDisposition_CreateNew),
              Olm::kResultAccessDenied);
  }
  fs::permissions(dir.Native("locked"), fs::perms::owner_all);

  // Share mode 0: a second writer finds the file in use until the first closes.
  Olm::File first, second;
  ASSERT_EQ(CreateForWriting(first, dir.Path("existing"), Olm::kFileCreateDisposition_OpenExisting),
            Olm::kSuccess);
  // Both files belong to this one process, so the exclusion must work between open files and not
  // just between processes.
  EXPECT_EQ(
      CreateForWriting(second, dir.Path("existing"), Olm::kFileCreateDisposition_OpenExisting),
      Olm::kResultFileInUse);
  first.Close();
  EXPECT_EQ(
      CreateForWriting(second, dir.Path("existing"), Olm::kFileCreateDisposition_OpenExisting),
      Olm::kSuccess);

  // A full device: the write itself fails, nothing counts as written.
  Olm::File full;
  // This device opens normally but answers each write with ENOSPC.
  ASSERT_EQ(CreateForWriting(full, u"/dev/full", Olm::kFileCreateDisposition_OpenExisting),
            Olm::kSuccess);
  // Starts at a value that is not zero, so the check shows that a failed Write sets it.
  size_t written = 99;
  EXPECT_EQ(full.Write("abc", 3, &written), Olm::kResultDiskFull);
  EXPECT_EQ(written, 0u);
}

TEST(FileWriteTest, CreatesAppendsCutsAndSyncs) {
  WriteFolder dir;
  Olm::File f;
  size_t written = 0;
  // On a file that was never opened each of these calls must fail with a result.
  EXPECT_EQ(f.Write("x", 1, &written), Olm::kResultFailure);
  EXPECT_EQ(f.SyncData(), Olm::kResultFailure);
  EXPECT_EQ(f.Truncate(0), Olm::kResultFailure);
  EXPECT_EQ(f.SetFilePointer(0, Olm::kFilePointerMoveMethod_End), Olm::kResultFailure);

  // The umask would take bits away from the mode, so it is cleared to see exactly what Create asks
  // for. It belongs to the whole process and is put back right after.
  const mode_t old = ::umask(0);
  ASSERT_EQ(CreateForWriting(f, dir.Path("new"), Olm::kFileCreateDisposition_CreateNew),
            Olm::kSuccess);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(dir.Native("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(f.Write("hello", 5, &written), Olm::kSuccess);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(f.SyncData(), Olm::kSuccess);
  f.Close();

  // Reopened and moved to the end, it appends.
  ASSERT_EQ(CreateForWriting(f, dir.Path("new"), Olm::kFileCreateDisposition_OpenExisting),
            Olm::kSuccess);
  ASSERT_EQ(f.SetFilePointer(0, Olm::kFilePointerMoveMethod_End), Olm::kSuccess);
  ASSERT_EQ(f.Write(" world", 6, &written), Olm::kSuccess);
  // The file is still open here, so the bytes must have reached the system without waiting for
  // Close.
  EXPECT_EQ(Contents(dir.Native("new")), "hello world");
  // Cut back and written from the cut.
  ASSERT_EQ(f.Truncate(4), Olm::kSuccess);
  // The position was 11 after the append. Writing there after the cut to 4 would leave a gap of
  // zero bytes, so it is moved to 4 first; "hell" plus "!" then makes the size 5.
  ASSERT_EQ(f.SetFilePointer(4, Olm::kFilePointerMoveMethod_Begin), Olm::kSuccess);
  ASSERT_EQ(f.Write("!", 1, &written), Olm::kSuccess);
  EXPECT_EQ(f.GetSize(), 5);
  f.Close();
  EXPECT_EQ(Contents(dir.Native("new")), "hell!");

  // Access of 0 asks for neither reading nor writing and is refused, although the file exists.
  EXPECT_EQ(f.Create(dir.Path("new"), 0, Olm::kFileShareMode_None,
                     Olm::kFileCreateDisposition_OpenExisting, Olm::kFileAttributes_Normal, false),
            Olm::kResultUnsupported);
  EXPECT_EQ(CreateForWriting(f, dir.Path("new"), 5), Olm::kResultUnsupported);
}

}  // namespace
