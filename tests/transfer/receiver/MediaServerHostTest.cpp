// The real sender against the media-server host running as a process of its
// own over a mount folder in a temporary directory.
#include <gtest/gtest.h>

#include <regex>

#include "ScriptedSender.h"
#include "peers/support/PeerProcess.h"
#include "transfer/FileTransferIdentifier.h"

namespace zeltest {
namespace {

// The host process, its event lines, and RPC clients to its two servers.
class MediaServerProcess {
 public:
  // Starts the host with its control port and test messages on, and reads the ports from what it
  // prints. If that fails, both clients stay null, so a test has to assert started before it calls
  // anything.
  MediaServerProcess(const fs::path& mount, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mount", "store=" + mount.string(), "--control",
                                     "--enable-test-messages"};
    args.insert(args.end(), extra.begin(), extra.end());
    started = peer.Start(PeerPath("zel_media_server"), args);
    EXPECT_TRUE(started) << "the media server printed no port line";
    if (!started) return;
    rpc = Client(uint16_t(peer.Port("rpc")));
    control = Client(uint16_t(peer.Port("control")));
  }
  // The clients are released first, so that they do not outlive the process they talk to.
  ~MediaServerProcess() {
    rpc.reset();
    control.reset();
    peer.Stop();
  }

  // The order matters to StartSender: the binary session port comes first, then the RPC port.
  std::pair<uint16_t, uint16_t> Ports() const {
    return {uint16_t(peer.Port("bts")), uint16_t(peer.Port("rpc"))};
  }

  // Reads event lines until one matches, keeping all read; false after timeout.
  bool WaitLine(const std::string& pattern,
                std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::regex re(pattern);
    // Lines read during an earlier wait are searched first, so tests may ask for events in another
    // order than they were printed. The pattern may match anywhere in a line, which is why callers
    // anchor it with ^ and $.
    for (const auto& l : lines)
      if (std::regex_search(l, re)) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is worked out again for each line, so a stream of other lines cannot
      // extend the deadline. It is kept at 1 ms or more, as the difference can round down to 0.
      if (!peer.ReadLine(line, int(std::max<int64_t>(1, left.count())))) return false;
      lines.push_back(line);
      if (std::regex_search(line, re)) return true;
    }
    return false;
  }

  RPCAnswer Call(const std::shared_ptr<moxmarshal::RPCClient>& client, const std::string& method,
                 const std::vector<ms::VariantPtr>& args = {}) {
    return CallAndWait(*client, method, args, std::chrono::seconds(10));
  }
  // A failed call gives an empty array, which the callers' checks on the number of jobs then
  // report.
  ms::Array Jobs() {
    auto a = Call(control, "test.mediaserver.ListJobs");
    return a.ok ? ms::AsArray(*ms::GetVariantInObject(*a.result, "value")) : ms::Array();
  }
  // An empty list also stands for a failed call.
  std::vector<std::string> ActiveReceivers() {
    std::vector<std::string> out;
    auto a = Call(rpc, ftp::kZelMediaMarshalRequest_GetActiveReceivers);
    if (a.ok)
      for (const auto& v : ms::AsArray(*ms::GetVariantInObject(*a.result, "value")))
        out.push_back(boost::any_cast<std::string>(*v));
    return out;
  }

  PeerProcess peer;
  bool started = false;
  std::vector<std::string> lines;
  std::shared_ptr<moxmarshal::RPCClient> rpc, control;

 private:
  // Each client gets a registrar of its own instead of the process-wide one that the code under
  // test uses.
  std::shared_ptr<moxmarshal::RPCClient> Client(uint16_t port) {
    return std::make_shared<moxmarshal::RPCClient>(transport->ClientStart("127.0.0.1", port),
                                                   u"test", moxmarshal::MessageRegistrar::Create());
  }
  // Initialized before the constructor body runs, so Client can use it there although it is
  // declared last. It is also destroyed first, after the destructor body has released both
  // clients.
  moxtransport::SocketTransport::Ptr transport = moxtransport::SocketTransport::Create(1);
};

// A value of another type throws bad_any_cast and so fails the test.
std::string Str(const ms::VariantPtr& v) { return boost::any_cast<std::string>(*v); }
double Num(const ms::VariantPtr& v) { return boost::any_cast<double>(*v); }

struct Upload {
  TempDir local;
  // Used as the node folder when none is passed in. It has to stay declared before node, whose
  // initializer reads its path.
  TempDir own;
  fs::path node;
  std::vector<fs::path> files;
  std::vector<std::string> contents;
  Guid transfer = Guid::CreateUnique();

  // The source delay is a test hook.
  explicit Upload(const std::vector<std::pair<std::string, size_t>>& spec,
                  const fs::path& nodeFolder = {})
      : node(nodeFolder.empty() ? own.Path() : nodeFolder) {
    // The switch applies to the whole process and is taken away again by the destructor, so a
    // sender that relies on the delay has to run while its Upload exists.
    moxcore::debug::DebugDatabase::Instance()->SetEntry(ZelMedia::kFileTransferTestHooksSwitch,
                                                        "true");
    for (size_t i = 0; i < spec.size(); ++i) {
      files.push_back(local.Path() / "media" / spec[i].first);
      contents.push_back(Pattern(spec[i].second, uint32_t(i + 11)));
      WriteAll(files.back(), contents.back());
    }
  }
  ~Upload() {
    moxcore::debug::DebugDatabase::Instance()->RemoveEntry(ZelMedia::kFileTransferTestHooksSwitch);
  }
  fs::path Mount() const { return node / "mount"; }
  // The source folder media is repeated below the transfer's Guid: clips/a.bin lands as
  // media/clips/a.bin inside the folder named after the Guid.
  fs::path Landed(size_t i) const {
    return Mount() / "ZelMedia File Transfer" / transfer.AsUTF8String() / "media" /
           fs::relative(files[i], local.Path() / "media");
  }
  // Records are kept apart from the uploaded files, in a folder per transfer under .resume.
  fs::path ResumeFolder() const {
    return Mount() / "ZelMedia File Transfer" / ".resume" / transfer.AsUTF8String();
  }
  // Meant for the time after a completed upload: besides equal bytes and equal content hashes it
  // expects that no resume record remains.
  void ExpectLandedByteEqual() const {
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(ReadAll(Landed(i)), contents[i]) << files[i];
      EXPECT_EQ(ZelMedia::ComputeFileContentHash(
                    moxcore::filesupport::File(moxcore::utility::UTF8to16(Landed(i).string()))),
                ZelMedia::ComputeFileContentHash(
                    moxcore::filesupport::File(moxcore::utility::UTF8to16(files[i].string()))))
          << files[i];
    }
    EXPECT_TRUE(!fs::exists(ResumeFolder()) || fs::is_empty(ResumeFolder()))
        << "a resume record was left";
  }
  // The size a resume record holds, 0 when there is none.
  uint64_t CheckpointBytes() const {
    // Takes the largest size if several files have a record, and stays at 0 if none can be read.
    uint64_t best = 0;
    if (!fs::exists(ResumeFolder())) return 0;
    for (const auto& e : fs::directory_iterator(ResumeFolder())) {
      if (e.path().extension() != ".json") continue;
      // The host may be running while this polls, so a record that cannot be parsed is skipped and
      // the next poll tries again.
      try {
        auto v = ms::JSONParse(std::string_view(ReadAll(e.path())));
        best = std::max<uint64_t>(best, ms::GetUInt64(*ms::GetVariantInObject(*v, "size")));
      } catch (const std::exception&) {
      }
    }
    return best;
  }
};

TEST(MediaServerHostTest, FirstUploadLandsAndTheCentralServerSeesIt) {
  // Three sizes of different kinds: several chunks, a mid-sized file, and a single byte.
  Upload up({{"clips/a.bin", 3 << 20}, {"clips/sub/b.bin", 70000}, {"audio/c.bin", 1}});
  MediaServerProcess server(up.Mount());
  ASSERT_TRUE(server.started);
  SenderRun run = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, "");
  ASSERT_TRUE(WaitFinished(run)) << "the upload never finished";
  EXPECT_EQ(run.state->load(), int(FileTransferSender::kState_Completed));
  up.ExpectLandedByteEqual();

  const std::string job = run.sender->GetJobURL().UTF8();
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(server.WaitLine("^job created " + job + " files=3$"));
  EXPECT_TRUE(server.WaitLine("^job state " + job + " running$"));
  EXPECT_TRUE(server.WaitLine("^job progress " + job + " 1$"));
  EXPECT_TRUE(server.WaitLine("^media locator locator-9 url zelmedia://.*clips/a.bin$"));
  // The landed path goes into a pattern, so its special characters are escaped first: the
  // replacement puts a backslash before each match, turning a.bin into a\.bin.
  EXPECT_TRUE(server.WaitLine(
      "^asset callback p/1/a enclosure " +
      std::regex_replace(up.Landed(0).string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "$"));
  auto jobs = server.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The job is still running after the sender has completed. Completion shows only as the final
  // progress of 1.
  EXPECT_EQ(Str(ms::GetVariantInObject(*jobs[0], "state")), "running");
  EXPECT_EQ(ms::AsArray(*ms::GetVariantInObject(*ms::GetVariantInObject(*jobs[0], "data"), "files"))
                .size(),
            3u);
  // Running before any progress; progress never goes back and ends at 1.
  double last = -1;
  bool running = false;
  for (const auto& u : ms::AsArray(*ms::GetVariantInObject(*jobs[0], "updates"))) {
    // An update holds either a state or a progress, so state entries are handled here and skipped
    // for the comparison below.
    if (ms::ObjectHasProperty(*u, "state")) {
      running = Str(ms::GetVariantInObject(*u, "state")) == "running";
      continue;
    }
    EXPECT_TRUE(running) << "progress before the job ran";
    double p = Num(ms::GetVariantInObject(*u, "progress"));
    // Equal values are allowed. The starting value of -1 lets a first progress of 0 pass.
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_EQ(last, 1.0);
}

TEST(MediaServerHostTest, AHostKilledMidFileResumesFromItsCheckpoint) {
  // Past one 64 MiB checkpoint, slowly enough to be killed before the end.
  Upload up({{"big.bin", 80u << 20}, {"small.bin", 5000}});
  std::string job;
  {
    MediaServerProcess server(up.Mount());
    ASSERT_TRUE(server.started);
    SenderRun run = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, "",
                                boost::posix_time::milliseconds(40));
    // With checkpoints 64 MiB apart, a record above 0 means that at least 67108864 of the 83886080
    // bytes are covered, while the delay keeps the rest from being sent too soon.
    ASSERT_TRUE(WaitUntil([&] { return up.CheckpointBytes() > 0; }, std::chrono::seconds(60)))
        << "no checkpoint past the start was written";
    // Killed, not stopped, so the host cannot write a closing record and only the periodic
    // checkpoint is left. That is why the checkpoint is checked below to be a multiple of 64 MiB.
    server.peer.Kill();
    // Read inside the block because the sender ends with it, and the URL is needed for the resume.
    job = run.sender->GetJobURL().UTF8();
    ASSERT_TRUE(WaitFinished(run)) << "the sender did not notice the lost host";
    EXPECT_EQ(run.state->load(), int(FileTransferSender::kState_Failed));
  }
  // Read with the host gone, so the value cannot change any more.
  const uint64_t checkpoint = up.CheckpointBytes();
  EXPECT_EQ(checkpoint % (64u << 20), 0u);

  // A new process over the same mount: files and resume records are still there, while the jobs
  // were lost with the old process.
  MediaServerProcess again(up.Mount());
  ASSERT_TRUE(again.started);
  // Slow enough that the rest of the big file outlasts the receiver's
  // once-a-second progress, so the job gets a progress mid-file on every run.
  SenderRun resumed = StartSender(again.Ports(), up.local.Path(), up.files, up.transfer, job,
                                  boost::posix_time::milliseconds(80));
  ASSERT_TRUE(WaitFinished(resumed)) << "the resume never finished";
  EXPECT_EQ(resumed.state->load(), int(FileTransferSender::kState_Completed));
  up.ExpectLandedByteEqual();
  // The restarted central server no longer knows the old job: a new one, same dests.
  EXPECT_NE(resumed.sender->GetJobURL().UTF8(), job);
  EXPECT_TRUE(again.WaitLine("^job created .* files=2$"));
  // Only what lay past the checkpoint went out again.
  auto jobs = again.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  int midFile = 0;
  for (const auto& u : ms::AsArray(*ms::GetVariantInObject(*jobs[0], "updates"))) {
    if (ms::ObjectHasProperty(*u, "progress")) {
      const double p = Num(ms::GetVariantInObject(*u, "progress"));
      // The resumed upload may not start below the checkpoint's share: 67108864 of 83891080 bytes
      // is about 0.79995. The small tolerance absorbs rounding of the stored progress.
      EXPECT_GE(p, double(checkpoint) / double((80u << 20) + 5000) - 1e-6);
      if (p < 1.0) ++midFile;
    }
  }
  EXPECT_GT(midFile, 0) << "no progress came while the rest of the file went out";
}

// An upload cut off mid-file as a killed uploader cuts it: the sender goes
// away, its sessions close, and nothing is cancelled.
std::string CutOff(MediaServerProcess& server, Upload& up) {
  SenderRun run = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, "",
                              boost::posix_time::milliseconds(20));
  // More than 4 MiB must have landed, so that there is a real prefix to verify and, in a 24 MiB
  // file, plenty still to send.
  EXPECT_TRUE(WaitUntil(
      [&] { return fs::exists(up.Landed(0)) && fs::file_size(up.Landed(0)) > (4u << 20); },
      std::chrono::seconds(30)))
      << "the file did not grow";
  // Has to be read before the sender is destroyed on the next line.
  const std::string job = run.sender->GetJobURL().UTF8();
  run.sender.reset();
  // The receiver writes its last resume record while it stops, so callers may read the record and
  // the file only after this wait.
  EXPECT_TRUE(WaitUntil([&] { return server.ActiveReceivers().empty(); }, std::chrono::seconds(5)))
      << "the receiver outlived its session";
  return job;
}

TEST(MediaServerHostTest, ACutOffUploadResumesFromWhatTheNodeVerifiablyHolds) {
  // Each change is made between the cut and the resume. The two flags say what the resume must
  // then do: start again from byte 0, and work under a new job.
  struct Row {
    const char* what;
    std::function<void(const Upload&, MediaServerProcess&, const std::string& job)> change;
    bool fromZero;
    bool newJob;
  };
  const Row rows[] = {
      {"left as it was", [](const Upload&, MediaServerProcess&, const std::string&) {}, false,
       false},
      {"a byte flipped inside the verified prefix",
       [](const Upload& up, MediaServerProcess&, const std::string&) {
         // Opened for reading and writing, which keeps the content. The second seek is required
         // when a file stream switches from reading to writing. One bit of byte 1000 changes and
         // the length does not, so only a check of the content can notice it.
         std::fstream f(up.Landed(0), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(1000);
         char c = char(f.get());
         f.seekp(1000);
         f.put(char(c ^ 0x40));
       },
       true, false},
      {"garbage appended beyond the checkpoint",
       [](const Upload& up, MediaServerProcess&, const std::string&) {
         // The file is now longer than its record says. The resume must still start at the
         // checkpoint and not at the new end.
         std::ofstream(up.Landed(0), std::ios::app | std::ios::binary) << Pattern(5000, 99);
       },
       false, false},
      {"the job gone from the central server",
       [](const Upload&, MediaServerProcess& server, const std::string& job) {
         // Only the job disappears, not the data on the node, so the upload continues from its
         // checkpoint under a new job.
         EXPECT_TRUE(
             server.Call(server.control, "test.mediaserver.DeleteJob", {ms::MakeValue(job)}).ok);
       },
       false, true},
  };
  TempDir node;
  // One host serves all rows. They do not mix, because each Upload brings its own Guid and source
  // folder.
  MediaServerProcess server(node.Path() / "mount");
  ASSERT_TRUE(server.started);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Upload up({{"big.bin", 24u << 20}, {"small.bin", 100}}, node.Path());
    const std::string job = CutOff(server, up);
    const uint64_t written = fs::file_size(up.Landed(0));
    const uint64_t checkpoint = up.CheckpointBytes();
    EXPECT_LE(checkpoint, written);
    // Unlike a killed host, a stopped receiver records how far it got, to within 1 KiB, without
    // waiting for the next 64 MiB step.
    EXPECT_LT(written - checkpoint, 1024u) << "the stop's record lags what was written";
    row.change(up, server, job);

    SenderRun again = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, job);
    ASSERT_TRUE(WaitFinished(again)) << "the resume never finished";
    EXPECT_EQ(again.state->load(), int(FileTransferSender::kState_Completed));
    up.ExpectLandedByteEqual();
    const auto& answered = again.sender->GetJobResponse().files;
    ASSERT_EQ(answered.size(), 2u);
    // The offset the receiver answered with shows where the resume really began. The landed bytes
    // alone would look the same after a full new upload.
    EXPECT_EQ(answered[0].offset, row.fromZero ? 0u : checkpoint);
    EXPECT_EQ(again.sender->GetJobURL().UTF8() != job, row.newJob);
  }
}

TEST(MediaServerHostTest, JobAnswersThatCannotCarryTheUploadFailIt) {
  struct Row {
    const char* what;
    std::vector<std::string> hostOptions;
    // Scripts the central server after a first upload; gives the job URL to resume with.
    std::function<std::string(MediaServerProcess&, const std::string& job)> script;
  };
  auto setJob = [](const char* name, std::string arg) {
    // Captures by copy, because the returned function runs long after the arguments of this call
    // are gone.
    return [name, arg](MediaServerProcess& server, const std::string& job) {
      EXPECT_TRUE(server.Call(server.control, name, {ms::MakeValue(job), ms::MakeValue(arg)}).ok);
      return job;
    };
  };
  const Row rows[] = {
      {"a job in state failed", {}, setJob("test.mediaserver.SetJobState", "failed")},
      {"another job type", {}, setJob("test.mediaserver.SetJobType", "render")},
      {"files missing", {}, setJob("test.mediaserver.SetJobData", "{}")},
      {"files of the wrong kind", {}, setJob("test.mediaserver.SetJobData", R"({"files": 3})")},
      {"status 500",
       {},
       [](MediaServerProcess& server, const std::string& job) {
         // The job itself stays intact here, so the status alone has to make the resume fail.
         EXPECT_TRUE(
             server.Call(server.control, "test.mediaserver.SetStatus500", {ms::MakeValue(true)})
                 .ok);
         return job;
       }},
      {"a resource without the job interface",
       {},
       [](MediaServerProcess& server, const std::string&) {
         // Returns the URL of a different resource that exists but is no job. If the call fails,
         // the URL is empty.
         auto a = server.Call(server.control, "test.mediaserver.AddJoblessResource");
         return a.ok ? Str(ms::GetVariantInObject(*a.result, "value")) : std::string();
       }},
      {"logged out", {"--logged-out"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Upload up({{"a.bin", 200000}, {"b.bin", 3000}});
    MediaServerProcess server(up.Mount(), row.hostOptions);
    ASSERT_TRUE(server.started);
    std::string job;
    // Rows with a script first complete a normal upload, so that there is a valid job to spoil. A
    // logged-out host could not create one.
    if (row.script) {
      SenderRun first = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, "");
      ASSERT_TRUE(WaitFinished(first));
      ASSERT_EQ(first.state->load(), int(FileTransferSender::kState_Completed));
      // Leaves 199000 bytes to send. A resume that went ahead by mistake would make the file grow
      // and fail the size check at the end.
      fs::resize_file(up.Landed(0), 1000);
      job = row.script(server, first.sender->GetJobURL().UTF8());
    }
    SenderRun run = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, job);
    ASSERT_TRUE(WaitFinished(run)) << "the sender never ended";
    EXPECT_EQ(run.state->load(), int(FileTransferSender::kState_Failed));
    // Nothing was sent for it.
    if (row.script)
      EXPECT_EQ(fs::file_size(up.Landed(0)), 1000u);
    else
      EXPECT_FALSE(fs::exists(up.Landed(0)));
  }
}

TEST(MediaServerHostTest, FiveUploadsAtOnceEachLandWhole) {
  TempDir node;
  MediaServerProcess shared(node.Path() / "mount");
  ASSERT_TRUE(shared.started);
  std::vector<std::unique_ptr<Upload>> uploads;
  std::vector<SenderRun> runs;
  for (int i = 0; i < 5; ++i) {
    // The sizes tell the uploads apart: the first file is 3 MiB plus 0 to 4 bytes and the second
    // 40000 to 200000 bytes, so swapped files would not compare equal.
    uploads.push_back(std::make_unique<Upload>(
        std::vector<std::pair<std::string, size_t>>{{"clips/x.bin", size_t(3 << 20) + i},
                                                    {"audio/y.bin", size_t(40000) * (i + 1)}},
        node.Path()));
    runs.push_back(StartSender(shared.Ports(), uploads.back()->local.Path(), uploads.back()->files,
                               uploads.back()->transfer, ""));
  }
  // The waiting starts only after all five have been started, so that they can overlap.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFinished(runs[size_t(i)])) << "upload " << i << " never finished";
    EXPECT_EQ(runs[size_t(i)].state->load(), int(FileTransferSender::kState_Completed));
    uploads[size_t(i)]->ExpectLandedByteEqual();
  }
  EXPECT_EQ(shared.Jobs().size(), 5u);
}

TEST(MediaServerHostTest, ADeferredAssetCallbackHoldsTheTransfersEnd) {
  Upload up({{"a.bin", 10000}, {"b.bin", 20}});
  MediaServerProcess server(up.Mount(), {"--defer-asset-callback", "500"});
  ASSERT_TRUE(server.started);
  // Taken before the sender starts, so the measured time includes the transfer itself and is only
  // a lower bound. The order of the printed lines further down is what ties the delay to the
  // callback.
  const auto start = std::chrono::steady_clock::now();
  SenderRun run = StartSender(server.Ports(), up.local.Path(), up.files, up.transfer, "");
  ASSERT_TRUE(WaitFinished(run));
  EXPECT_EQ(run.state->load(), int(FileTransferSender::kState_Completed));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Also reads and keeps all lines printed before the final progress, which the two searches below
  // rely on.
  ASSERT_TRUE(server.WaitLine("^job progress .* 1$"));
  // The last progress comes after the callback's line.
  auto callback = std::find_if(server.lines.begin(), server.lines.end(), [](const std::string& l) {
    // Finding the text at position 0 makes this a test for a prefix.
    return l.rfind("asset callback ", 0) == 0;
  });
  auto done = std::find_if(server.lines.begin(), server.lines.end(), [](const std::string& l) {
    return std::regex_search(l, std::regex("^job progress .* 1$"));
  });
  // If no callback line was read, the first search ends at the end of the list, which lies after
  // the progress line, so the comparison fails in that case as well.
  EXPECT_LT(callback - server.lines.begin(), done - server.lines.begin());
}

}  // namespace
}  // namespace zeltest
