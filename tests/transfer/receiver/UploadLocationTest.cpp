// Where uploads land, and what a resume is answered, in process.
#include <gtest/gtest.h>

#include "ScriptedSender.h"
#include "transfer/FileContentHasher.h"
#include "transfer/ResumableFileSink.h"
#include "transfer/ResumeRecord.h"
#include "transfer/TransferFolder.h"

namespace zeltest {
namespace {

namespace fs = std::filesystem;
using moxcore::filesupport::Dir;
using moxcore::utility::UTF8to16;

// The destination is left empty because AssignDestinations is what fills it in.
std::vector<ftp::ZelFileTransferItem> Items(const std::vector<std::string>& srcs) {
  std::vector<ftp::ZelFileTransferItem> items;
  for (const auto& s : srcs) items.emplace_back(s, ImmutableString(), false);
  return items;
}

// Compares the part of each destination below the transfer Guid. Sources sharing a folder keep
// that folder's name, so /m/clips/a.mov and /m/clips/sub/b.wav land as clips/a.mov and
// clips/sub/b.wav, while a lone /m/clip.mov keeps just its file name.
TEST(UploadLocationTest, CommonParentAndRelativePaths) {
  struct Row {
    std::vector<std::string> srcs;
    std::vector<std::string> below;  // under the transfer folder; empty: refused
  };
  // Drive-letter and slash paths give the same results, and one path may mix both separators. The
  // abc and abd rows share the letters "ab", yet the cut falls at a separator, so the names stay
  // whole. The last two rows are refused: one repeats a source, the other climbs with "..".
  const std::vector<Row> rows = {
      {{R"(D:\media\clip.mov)"}, {"clip.mov"}},
      {{R"(D:\media\clips\a.mov)", R"(D:\media\clips\sub\b.wav)"},
       {"clips/a.mov", "clips/sub/b.wav"}},
      {{R"(D:\media\abc\x.mov)", R"(D:\media\abd\y.mov)"}, {"abc/x.mov", "abd/y.mov"}},
      {{"/m/clip.mov"}, {"clip.mov"}},
      {{"/m/clips/a.mov", "/m/clips/sub/b.wav"}, {"clips/a.mov", "clips/sub/b.wav"}},
      {{"/m/abc/x.mov", "/m/abd/y.mov"}, {"abc/x.mov", "abd/y.mov"}},
      {{R"(/m/clips\a.mov)", "/m/clips/b.mov"}, {"clips/a.mov", "clips/b.mov"}},
      {{"/m/a.mov", "/m/a.mov"}, {}},
      {{"/m/x/a.mov", "/m/y/../../b.mov"}, {}},
  };
  TempDir temp;
  const Dir base(UTF8to16((temp.Path() / "ZelMedia File Transfer").string()));
  const Guid transfer = Guid::CreateUnique();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.srcs.front());
    std::vector<ftp::ZelFileTransferItem> out;
    bool ok = ZelMedia::AssignDestinations(Items(row.srcs), base, transfer, "store",
                                           temp.Path().string(), out);
    // Success is required exactly when the row lists paths. The ok in the loop below keeps refused
    // rows from indexing their empty list.
    ASSERT_EQ(ok, !row.below.empty());
    for (size_t i = 0; ok && i < out.size(); ++i)
      EXPECT_EQ(out[i].dest.UTF8(), "zelmedia://store/ZelMedia%20File%20Transfer/" +
                                        transfer.AsUTF8String() + "/" + row.below[i]);
    // The same Guid gives the same destinations again.
    std::vector<ftp::ZelFileTransferItem> again;
    ZelMedia::AssignDestinations(Items(row.srcs), base, transfer, "store", temp.Path().string(),
                                 again);
    EXPECT_EQ(again, out);
  }
}

TEST(UploadLocationTest, MountPointChoice) {
  TempDir temp;
  // A regular file cannot have a directory below it, so the mount at plain-file/under cannot be
  // created.
  WriteAll(temp.Path() / "plain-file", "x");
  struct Row {
    const char* name;
    ZelCluster::MountPointMap mounts;
    std::string label;  // empty: none found
  };
  auto p = [&](const char* rel) { return UTF8to16((temp.Path() / rel).string()); };
  // The path in the second row starts with two missing levels, so choosing it means creating them.
  // In the third row a is empty and b is relative, which leaves c.
  const std::vector<Row> rows = {
      {"first unwritable", {{u"a", p("plain-file/under")}, {u"b", p("b")}}, "b"},
      {"missing path made", {{u"a", p("new/deeper")}}, "a"},
      {"empty and relative skipped", {{u"a", u""}, {u"b", u"relative/dir"}, {u"c", p("c")}}, "c"},
      {"none", {{u"a", u""}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Dir base;
    std::string label, path;
    bool found =
        ZelMedia::GetBinaryFileCopyBaseDirectoryAndMountPoint(row.mounts, base, label, path);
    EXPECT_EQ(found, !row.label.empty());
    EXPECT_EQ(label, row.label);
    if (found) {
      EXPECT_TRUE(fs::is_directory(fs::path(path) / "ZelMedia File Transfer"));
    }
  }
  // A relative path would resolve against the working directory of the test process, so the skip
  // has to come before a folder is made.
  EXPECT_FALSE(fs::exists("relative/dir"));
}

// The mount path itself contains the transfer folder's name, so cutting at the first occurrence of
// that name would put store and a second copy of the name into the URI. The expected URI has it
// once, straight after the label s.
TEST(UploadLocationTest, AMountPathHoldingTheFolderNameGivesTheRightPathBelowIt) {
  TempDir temp;
  const fs::path mount = temp.Path() / "ZelMedia File Transfer" / "store";
  Dir base;
  std::string label, path;
  ASSERT_TRUE(ZelMedia::GetBinaryFileCopyBaseDirectoryAndMountPoint(
      {{u"s", UTF8to16(mount.string())}}, base, label, path));
  const Guid transfer = Guid::CreateUnique();
  ImmutableString dest;
  ASSERT_TRUE(ZelMedia::GetDefaultLocation(u"a/b.mov", base, transfer, u"s", path, dest));
  EXPECT_EQ(dest.UTF8(),
            "zelmedia://s/ZelMedia%20File%20Transfer/" + transfer.AsUTF8String() + "/a/b.mov");
}

// Each row prepares a file and perhaps a record, then checks the offset ComputeFileAndOffset
// answers. A file without a record counts as complete and answers its full 10540 bytes. Once a
// record exists, its size is answered only if the file's leading bytes hash to the recorded state,
// and otherwise 0.
TEST(UploadLocationTest, ResumeOffsetsComeFromRecordsVerifiedByContent) {
  ReceiverHost host;
  const Guid transfer = Guid::CreateUnique();
  Dir base(UTF8to16((host.mount / "ZelMedia File Transfer").string()));
  const std::string content = Pattern(10 * 1024 + 300, 5);
  struct Row {
    const char* name;
    std::function<void(const fs::path& file, const std::string& dest)> setUp;
    uint64_t offset;
  };
  // Hashes the first size bytes of the given content, not of the file on disk, so a row can make
  // the two disagree. A non-empty named puts another destination inside the record stored for
  // dest.
  auto record = [&](const std::string& dest, uint64_t size, const std::string& bytes,
                    const std::string& named) {
    ZelMedia::FileContentHasher h;
    h.Update(bytes.data(), size);
    ZelMedia::internal::WriteResumeRecord(
        ZelMedia::internal::ResumeRecordFile(base, transfer, dest),
        {named.empty() ? dest : named, size, h.GetAlignedState()});
  };
  const std::vector<Row> rows = {
      {"no file", [](auto&, auto&) {}, 0},
      {"no file, stale record", [&](auto&, auto& d) { record(d, 1024, content, ""); }, 0},
      {"completed file", [&](auto& f, auto&) { WriteAll(f, content); }, content.size()},
      {"matching record",
       [&](auto& f, auto& d) {
         WriteAll(f, content);
         record(d, 8192, content, "");
       },
       8192},
      {"garbage past the checkpoint",
       [&](auto& f, auto& d) {
         // The seven extra bytes lie past 4096, so the prefix still matches and the answer is 4096
         // rather than the file's 4103.
         WriteAll(f, content.substr(0, 4096) + "garbage");
         record(d, 4096, content, "");
       },
       4096},
      {"byte flipped in the prefix",
       [&](auto& f, auto& d) {
         std::string bad = content;
         // Byte 100 lies within the recorded 8192, so changing one bit makes the prefix hash
         // differ.
         bad[100] ^= 1;
         WriteAll(f, bad);
         record(d, 8192, content, "");
       },
       0},
      {"record of another dest",
       [&](auto& f, auto& d) {
         WriteAll(f, content);
         record(d, 8192, content, "zelmedia://store/x");
       },
       0},
      {"record longer than the file",
       [&](auto& f, auto& d) {
         WriteAll(f, content.substr(0, 2048));
         record(d, 8192, content, "");
       },
       0},
      {"unreadable record",
       [&](auto& f, auto& d) {
         // The file is whole, yet the answer is 0 rather than 10540: a record that cannot be
         // parsed is not treated as an absent one.
         WriteAll(f, content);
         WriteAll(ZelMedia::internal::ResumeRecordFile(base, transfer, d).NativePath(),
                  "{not json");
       },
       0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one transfer Guid, so a fresh name keeps a row from seeing an earlier row's
    // file or record.
    const std::string name = "f" + std::to_string(n++) + ".bin";
    std::vector<ftp::ZelFileTransferItem> items;
    ASSERT_TRUE(ZelMedia::AssignDestinations(Items({"/src/" + name}), base, transfer, "store",
                                             host.mount.string(), items));
    const std::string dest = items[0].dest.UTF8();
    row.setUp(host.TransferFolder(transfer) / name, dest);
    ZelMedia::TransferAnswer::Destination answered;
    auto fo = ZelMedia::internal::ComputeFileAndOffset(host.configuration, base, transfer, items[0],
                                                       &answered);
    EXPECT_EQ(fo.offset, row.offset);
    // Asking for the offset also removes a record whose file is gone.
    if (std::string(row.name) == "no file, stale record") {
      EXPECT_FALSE(
          fs::exists(ZelMedia::internal::ResumeRecordFile(base, transfer, dest).NativePath()));
    }
  }
  // Destinations outside this transfer's folder are never read.
  for (const char* dest :
       {"zelsynthetic://tmp", "zelmedia://other/x.bin", "zelmedia://store/y.bin"}) {
    // The three destinations differ in scheme, in mount label, and in lacking the folder of this
    // transfer.
    ftp::ZelFileTransferItem item("/src/a", ImmutableString(dest), false);
    EXPECT_FALSE(
        ZelMedia::internal::MapDestInsideTransferFolder(host.configuration, base, transfer, dest))
        << dest;
    EXPECT_EQ(
        ZelMedia::internal::ComputeFileAndOffset(host.configuration, base, transfer, item, nullptr)
            .offset,
        0u);
  }
}

TEST(UploadLocationTest, ResumeRecordTextRoundTripsAndBadTextIsRefused) {
  ZelMedia::FileContentHasher h;
  std::string bytes = Pattern(4096, 3);
  h.Update(bytes.data(), bytes.size());
  ZelMedia::internal::ResumeRecord r{"zelmedia://s/a", 4096, h.GetAlignedState()};
  auto back = ZelMedia::internal::ParseResumeRecord(ZelMedia::internal::WriteResumeRecordText(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dest, r.dest);
  EXPECT_EQ(back->size, r.size);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back->hash.w[i], r.hash.w[i]);
  // The refused texts include a size of 1000, a numeric dest, a hash that is no Guid, and a
  // negative size in a record that also lacks its hash.
  for (const char* bad :
       {"", "[]", R"({"dest":"a","size":1000,"hash":"00000000-0000-0000-0000-000000000000"})",
        R"({"dest":1,"size":1024,"hash":"00000000-0000-0000-0000-000000000000"})",
        R"({"dest":"a","size":1024,"hash":"nope"})", R"({"dest":"a","size":-1024})"})
    EXPECT_FALSE(ZelMedia::internal::ParseResumeRecord(bad)) << bad;
}

TEST(UploadLocationTest, ALinkPlantedInTheTransferFolderIsNotFollowed) {
  TempDir temp;
  const fs::path root = temp.Path() / "transfer";
  const fs::path outside = temp.Path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  Dir rootDir(UTF8to16(root.string()));
  EXPECT_FALSE(ZelMedia::internal::PrepareParentInside(
      rootDir, moxcore::filesupport::File(UTF8to16((root / "link" / "deeper" / "x").string()))));
  EXPECT_TRUE(fs::is_empty(outside)) << "a folder was made through the link";
  // An ordinary path gets its missing parents made, which also creates the folder a that the file
  // link below needs.
  EXPECT_TRUE(ZelMedia::internal::PrepareParentInside(
      rootDir, moxcore::filesupport::File(UTF8to16((root / "a" / "b" / "x").string()))));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // A link at the file itself: the sink refuses to write through it.
  WriteAll(outside / "target", "keep");
  fs::create_symlink(outside / "target", root / "a" / "file");
  ZelMedia::internal::ResumableFileSink::Settings settings;
  settings.file = moxcore::filesupport::File(UTF8to16((root / "a" / "file").string()));
  settings.bytesToWrite = 4;
  settings.recordFile = moxcore::filesupport::File(UTF8to16((temp.Path() / "rec.json").string()));
  auto sink = ZelMedia::internal::ResumableFileSink::Create(settings);
  auto buffer = moxcore::utility::RecycledMemory::Create(4);
  // Starting at -1 exposes a callback that never ran. The value is read with no wait, so the
  // answer has to arrive before PutBufferAsync returns.
  int state = -1;
  sink->PutBufferAsync(buffer, [&](moxcore::utility::IBinarySink::SinkState s) { state = s; });
  EXPECT_EQ(state, 1);
  // The write would be four bytes, the same length as "keep", so the content is compared and not
  // the size.
  EXPECT_EQ(ReadAll(outside / "target"), "keep");
}

}  // namespace
}  // namespace zeltest
