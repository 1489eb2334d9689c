/*
 * Drives the ZelCL library through its public interfaces and inspects or steers it through its
 * Testing hooks. Requests return at once with whether they started, and the outcome arrives later
 * on the library's own thread, so the tests collect callbacks in small locked recorders and wait
 * on them. The library's state is global: the fixture initializes, resets and logs in before it
 * takes the server reference, and shuts down before it resets again. Job and request views are
 * found by querying a resource, and they read current state rather than a snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ClusterTestSupport.h"
#include "cluster/RenderableSourceIdentifier.h"
#include "mediainfo/ZelMediaPath.h"
#include "moxcore/serialization/Serialization.h"
#include "olm/Result.h"
#include "olm/Station.h"
#include "zelcl/ZelCL.h"

namespace ms = moxcore::serialization;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

namespace {

// Every answer the library gives, with the thread it came on.
class Answers {
 public:
  struct Answer {
    Guid request;
    int32_t result = 0;
    ZelCL::ServerResourcePtr resource;
    ZelCL::ResponsePtr response;
    std::thread::id thread;
  };

  // The callback keeps a bare pointer to this object, so the object must outlive every request it
  // was given to. The lock is needed because answers are stored on the library's thread while the
  // test reads on its own.
  ZelCL::AnswerCallback Callback() {
    return [this](const Guid& request, int32_t result, const ZelCL::ServerResourcePtr& resource,
                  const ZelCL::ResponsePtr& response) {
      std::lock_guard<std::mutex> lock(mMutex);
      mAnswers.push_back({request, result, resource, response, std::this_thread::get_id()});
      mCond.notify_all();
    };
  }
  // The n-th answer (from 0), waiting up to 5 s for it.
  Answer Get(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate looks at the stored count, so an answer that came before the wait began is not
    // missed. Get(0) needs a size of at least 1.
    bool arrived =
        mCond.wait_for(lock, std::chrono::seconds(5), [&] { return mAnswers.size() > n; });
    EXPECT_TRUE(arrived) << "waited 5 s for answer " << n + 1;
    // A copy is made under the lock, since a later push_back may move the vector's elements. After
    // a timeout the caller gets result 0 with null pointers, so a test must check the pointers and
    // not the result alone.
    return arrived ? mAnswers[n] : Answer{};
  }
  // Does not wait. The number means something only after the expected answers have been taken with
  // Get, or when none may have come yet.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAnswers.size();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<Answer> mAnswers;
};

// Results of completions, waited on like answers.
class Completions {
 public:
  // Has the same lifetime rule as the answer callback: this object must still exist when the
  // completion runs.
  ZelCL::Completion Callback() {
    return [this](int32_t result) {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults.push_back({result, std::this_thread::get_id()});
      mCond.notify_all();
    };
  }
  std::pair<int32_t, std::thread::id> Get(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    bool arrived =
        mCond.wait_for(lock, std::chrono::seconds(5), [&] { return mResults.size() > n; });
    EXPECT_TRUE(arrived) << "waited 5 s for completion " << n + 1;
    // A timeout gives result 0 and a thread id that belongs to no thread. The expectation above
    // has already recorded the failure.
    return arrived ? mResults[n] : std::pair<int32_t, std::thread::id>{};
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<std::pair<int32_t, std::thread::id>> mResults;
};

class ZelCLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelCL::Initialize();
    // State is cleared before the login, since a reset afterwards could undo it. The tests that
    // reset by themselves log in again for the same reason.
    ZelCL::Testing::Reset();
    ZelCL::Testing::LogIn();
    mServer = ZelCL::IZelCDataServer::GetLoggedInServerRef();
    ASSERT_TRUE(mServer);
  }
  void TearDown() override {
    // Shutdown delivers answers that are still pending, and the recorders local to a test body are
    // already destroyed here. A test must therefore have received its answers, or shut down by
    // itself, before it ends.
    ZelCL::Shutdown();
    ZelCL::Testing::Reset();
  }

  std::shared_ptr<ZelCL::IZelCDataServer> mServer;
};

// The "files" array is what the tests compare, and one of them later replaces it with an object to
// see the change.
const char* const kPayload = R"({"files":[{"src":"a.mov"},{"src":"b.wav"}]})";

}  // namespace

TEST(ZelCLProtocol, OnlyLocatorPathsAndZelmediaURLsAreZelMedia) {
  ZelMedia::DescribedSourceIdentifier described{
      ZelMediaProtocol::RenderableSourceIdentifier("L", Kw::BinaryData()), "{}"};
  // Well-formed JSON with a proper locator id, so the 200 nested arrays are the only reason to
  // refuse it.
  std::u16string deep = u"{\"locatorID\":\"L\",\"n\":";
  for (int i = 0; i < 200; ++i) deep += u"[";
  for (int i = 0; i < 200; ++i) deep += u"]";
  deep += u"}";
  struct Case {
    const char* what;
    std::u16string text;
    bool expected;
  } cases[] = {
      {"written locator path", ZelMedia::WriteMediaLocatorIDPath("DOC_STATE"), true},
      {"wrapped locator path", uR"({"SerializerWrappedObject":{"locatorID":"DOC_STATE"}})", true},
      {"zelmedia URL", u"zelmedia://studio/a.mov", true},
      {"described form", ZelMedia::WriteDescribedSourceIdentifierPath(described), false},
      {"locator id of another kind", uR"({"locatorID": 5})", false},
      {"empty object", u"{}", false},
      {"empty text", u"", false},
      {"truncated JSON", u"{", false},
      {"file path", u"/media/a.mov", false},
      {"nesting beyond the limit", deep, false},
      {"unpaired surrogate", std::u16string(u"{\"locatorID\":\"") + char16_t(0xD800) + u"\"}",
       false},
      {"wrapper that is not an object", uR"({"SerializerWrappedObject":[1],"locatorID":"L"})",
       false},
      {"other URL scheme", u"http://studio/a.mov", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZelCL::IsZelMediaProtocol(c.text), c.expected) << c.what;
}

TEST_F(ZelCLTest, JobIsCreatedFetchedUpdatedAndDeleted) {
  Answers answers;
  const Guid request = Guid::CreateUnique();
  // A type text made anew, not the constant's own object.
  const ImmutableString type(std::string("trans") + "fer");
  ASSERT_TRUE(mServer->CreateJob(kPayload, type, "production-1", request, answers.Callback()));

  auto created = answers.Get(0);
  EXPECT_EQ(created.request, request);
  EXPECT_EQ(created.result, 0);
  ASSERT_TRUE(created.response);
  EXPECT_EQ(created.response->httpStatus, 201);
  // Shows that the answer is not given from inside CreateJob, so callers must expect it on another
  // thread.
  EXPECT_NE(created.thread, std::this_thread::get_id());
  ASSERT_TRUE(created.resource);
  auto job = ZelCL::Query<ZelCL::IZelCJob>(created.resource);
  ASSERT_TRUE(job);
  // Compares just the "files" member, so the job's data may hold more than the payload did.
  EXPECT_TRUE(ms::Equal(*ms::GetVariantInObject(job->GetJobData(), "files"),
                        *ms::GetVariantInObject(ms::JSONParse(kPayload), "files")));
  EXPECT_EQ(job->GetJobType(), ZelCL::kJobType_Transfer);
  EXPECT_EQ(job->GetJobState(), ImmutableString("created"));
  EXPECT_EQ(job->GetJobStatusCode(), 0);
  EXPECT_TRUE(job->GetJobStatusMessage().IsEmpty());

  const std::string url = created.resource->GetURL();
  EXPECT_EQ(url.rfind("zelcl://jobs/", 0), 0u) << url;
  // The store was reset in SetUp, so the new job must be its only entry.
  EXPECT_EQ(ZelCL::Testing::GetJobURLs(), std::vector<std::string>{url});
  EXPECT_EQ(ZelCL::Testing::GetJob(url)->productionID, ImmutableString("production-1"));

  auto resource = mServer->GetServerResource(url);
  ASSERT_TRUE(resource);
  auto fetch = ZelCL::Query<ZelCL::IZelCRequest>(resource);
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(fetch->Fetch(Guid::CreateUnique(), answers.Callback()));
  auto fetched = answers.Get(1);
  EXPECT_EQ(fetched.result, 0);
  EXPECT_EQ(fetched.response->httpStatus, 200);
  EXPECT_EQ(fetched.resource->GetURL(), url);
  EXPECT_EQ(fetched.thread, created.thread) << "answers come on the one library thread";

  Completions completions;
  resource->SetJobState(ZelCL::kJobState_Running, completions.Callback());
  // A null completion is accepted. Only the state change is waited for below, yet both updates are
  // expected, in call order.
  resource->SetJobProgress(1.0f, nullptr);
  auto completed = completions.Get(0);
  EXPECT_EQ(completed.first, 0);
  EXPECT_EQ(completed.second, created.thread);
  // The job view was taken before the change and still shows the new state, so it need not be
  // queried again.
  EXPECT_EQ(job->GetJobState(), ZelCL::kJobState_Running);
  auto updates = ZelCL::Testing::GetJobUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].url, url);
  EXPECT_FALSE(updates[0].isProgress);
  EXPECT_EQ(updates[0].state, ZelCL::kJobState_Running);
  EXPECT_TRUE(updates[1].isProgress);
  EXPECT_EQ(updates[1].progress, 1.0f);
  EXPECT_LE(updates[0].time, updates[1].time);

  ASSERT_TRUE(ZelCL::Testing::DeleteJob(url));
  auto gone = mServer->GetServerResource(url);
  ASSERT_TRUE(gone) << "a deleted job's URL still gives a resource";
  ASSERT_TRUE(ZelCL::Query<ZelCL::IZelCRequest>(gone)->Fetch(request, answers.Callback()));
  auto missing = answers.Get(2);
  // A missing job is not a failed request: the result stays 0 and the HTTP status of 404 carries
  // the news. Callers have to look at both.
  EXPECT_EQ(missing.result, 0);
  EXPECT_EQ(missing.response->httpStatus, 404);
  // The old view outlives its job and then gives null data instead of stale data.
  EXPECT_FALSE(job->GetJobData());
  // Creation, fetch, and fetch after deletion give one answer each. The job updates reported
  // through completions and add nothing here.
  EXPECT_EQ(answers.Count(), 3u);
}

TEST_F(ZelCLTest, ServerResourcesByURL) {
  // Unknown kinds, malformed job ids and empty text give no resource at all. A well-formed job URL
  // does give one, whether or not the job exists, and only a fetch tells.
  EXPECT_FALSE(mServer->GetServerResource("zelcl://settings"));
  EXPECT_FALSE(mServer->GetServerResource("zelcl://jobs/not-a-guid"));
  EXPECT_FALSE(mServer->GetServerResource(""));
  // A job URL nobody made answers as a job that is gone.
  auto unknown = mServer->GetServerResource("zelcl://jobs/" + Guid::CreateUnique().AsUTF8String());
  ASSERT_TRUE(unknown);
  Answers answers;
  ASSERT_TRUE(ZelCL::Query<ZelCL::IZelCRequest>(unknown)->Fetch(Guid(), answers.Callback()));
  EXPECT_EQ(answers.Get(0).response->httpStatus, 404);

  const std::string jobless = ZelCL::Testing::AddJoblessResourceURL();
  auto resource = mServer->GetServerResource(jobless);
  ASSERT_TRUE(resource);
  // This resource can be fetched but has no job behind it, so a caller must test the queried job
  // pointer before using it.
  EXPECT_FALSE(ZelCL::Query<ZelCL::IZelCJob>(resource));
  ASSERT_TRUE(ZelCL::Query<ZelCL::IZelCRequest>(resource)->Fetch(Guid(), answers.Callback()));
  // Index 1, because the same recorder already holds the 404 from the unknown job.
  auto fetched = answers.Get(1);
  EXPECT_EQ(fetched.response->httpStatus, 200);
  EXPECT_EQ(fetched.resource->GetURL(), jobless);

  // What is no job ignores job changes, and still completes once.
  Completions completions;
  resource->SetJobState(ZelCL::kJobState_Failed, completions.Callback());
  // The refusal is reported through the completion as a negative result, and no update is
  // recorded.
  EXPECT_LT(completions.Get(0).first, 0);
  EXPECT_TRUE(ZelCL::Testing::GetJobUpdates().empty());

  // A job stored by a test is found and answers what the test set.
  ZelCL::Testing::JobInfo info;
  info.data = ms::JSONParse(kPayload);
  info.type = "other";
  info.state = ZelCL::kJobState_Cancelled;
  info.statusCode = 7;
  info.statusMessage = "stopped by the user";
  const std::string url = ZelCL::Testing::AddJob(info);
  auto job = ZelCL::Query<ZelCL::IZelCJob>(mServer->GetServerResource(url));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->GetJobType(), ImmutableString("other"));
  EXPECT_EQ(job->GetJobState(), ZelCL::kJobState_Cancelled);
  EXPECT_EQ(job->GetJobStatusCode(), 7);
  EXPECT_EQ(job->GetJobStatusMessage(), ImmutableString("stopped by the user"));
  info.data = ms::JSONParse(R"({"files":{}})");
  ASSERT_TRUE(ZelCL::Testing::SetJob(url, info));
  // The view from before SetJob sees the replaced data: "files" is now an object, no longer an
  // array.
  EXPECT_FALSE(ms::IsArray(*ms::GetVariantInObject(job->GetJobData(), "files")));
}

TEST_F(ZelCLTest, FailureSwitchesShapeJobAnswers) {
  // Each row sets one switch at most. "started" is the value the call returns, "negative" is the
  // sign of the answer's result, and the status is not looked at when nothing was started.
  struct Case {
    const char* what;
    bool fetch;  // else create
    ZelCL::Testing::Failures failures;
    bool started;
    bool negative;
    int32_t status;
  } cases[] = {
      {"create", false, {}, true, false, 201},
      {"create not started", false, {.createJobReturnsFalse = true}, false, false, 0},
      {"create failed", false, {.jobAnswerResultNegative = true}, true, true, 500},
      {"create server error", false, {.jobAnswerStatus500 = true}, true, false, 500},
      {"fetch", true, {}, true, false, 200},
      {"fetch not started", true, {.fetchReturnsFalse = true}, false, false, 0},
      {"fetch failed", true, {.jobAnswerResultNegative = true}, true, true, 500},
      {"fetch server error", true, {.jobAnswerStatus500 = true}, true, false, 500},
  };
  for (const auto& c : cases) {
    // A fresh store for each row keeps the job counts independent. The server reference from SetUp
    // stays in use across the reset.
    ZelCL::Testing::Reset();
    ZelCL::Testing::LogIn();
    // One job exists before every row, both as the target of a fetch and as the base of the count:
    // 1 when nothing is made, 2 after a successful creation.
    const std::string url = ZelCL::Testing::AddJob({});
    ZelCL::Testing::SetFailures(c.failures);
    Answers answers;
    bool started = c.fetch ? ZelCL::Query<ZelCL::IZelCRequest>(mServer->GetServerResource(url))
                                 ->Fetch(Guid(), answers.Callback())
                           : mServer->CreateJob(kPayload, ZelCL::kJobType_Transfer, "p", Guid(),
                                                answers.Callback());
    ASSERT_EQ(started, c.started) << c.what;
    if (!started) {
      // A request that did not start must leave no job behind. No answer is waited for, as Get
      // would run into its timeout.
      EXPECT_EQ(ZelCL::Testing::GetJobURLs().size(), 1u) << c.what;
      continue;
    }
    auto a = answers.Get(0);
    // Two failures share status 500 but differ here: a failed request has a negative result, while
    // a server error leaves it non-negative.
    EXPECT_EQ(a.result < 0, c.negative) << c.what;
    ASSERT_TRUE(a.response) << c.what;
    EXPECT_EQ(a.response->httpStatus, c.status) << c.what;
    // Only a creation that succeeded makes a job.
    EXPECT_EQ(ZelCL::Testing::GetJobURLs().size(), !c.fetch && c.status == 201 ? 2u : 1u) << c.what;
  }
}

TEST_F(ZelCLTest, PayloadThatDoesNotParseIsRefusedWithATrace) {
  // Has to exist before the call so that its trace is caught.
  zeltest::TraceCapture traces("ZelCL=5");
  Answers answers;
  // The array and the object are never closed, so parsing fails and the refusal is given by the
  // return value.
  EXPECT_FALSE(mServer->CreateJob(R"({"files": [)", ZelCL::kJobType_Transfer, "p", Guid(),
                                  answers.Callback()));
  EXPECT_EQ(traces.Count("CreateJob", "ZelCL", 5), 1u);
  EXPECT_TRUE(ZelCL::Testing::GetJobURLs().empty());
}

TEST_F(ZelCLTest, ShutdownAnswersADelayedCallbackOnce) {
  // A minute is far more than the 5 s the recorders wait, so any answer seen below was brought on
  // by the shutdown.
  ZelCL::Testing::SetCallbackDelayMs(60000);
  Answers answers;
  Completions completions;
  ASSERT_TRUE(
      mServer->CreateJob(kPayload, ZelCL::kJobType_Transfer, "p", Guid(), answers.Callback()));
  // Only the callback is delayed: the job is already in the store when CreateJob returns.
  auto url = ZelCL::Testing::GetJobURLs().at(0);
  mServer->GetServerResource(url)->SetJobProgress(0.5f, completions.Callback());
  EXPECT_EQ(answers.Count(), 0u);
  ZelCL::Shutdown();
  auto a = answers.Get(0);
  // Shutdown answers what is pending with -1 and no response, so a callback must not read the
  // response unchecked. Waiting completions get -1 as well.
  EXPECT_EQ(a.result, -1);
  EXPECT_FALSE(a.response);
  EXPECT_EQ(completions.Get(0).first, -1);
  // A repeated shutdown is allowed and must not deliver the same answer again, so the count stays
  // 1.
  ZelCL::Shutdown();
  EXPECT_EQ(answers.Count(), 1u);
}

TEST_F(ZelCLTest, MediaLocatorsRecordTheirUpdates) {
  auto locator = mServer->GetOrCreateMediaLocator("L1");
  ASSERT_TRUE(locator);
  // One ID maps to one object, so callers that ask for the same ID share its state.
  EXPECT_EQ(mServer->GetOrCreateMediaLocator("L1"), locator);
  EXPECT_NE(mServer->GetOrCreateMediaLocator("L2"), locator);

  locator->SetURL("zelmedia://studio/a.mov");
  locator->Update();
  // Set after the update on purpose: lastURL follows to b.mov, while urlAtUpdate keeps a.mov, the
  // URL in force when Update ran.
  locator->SetURL("zelmedia://studio/b.mov");
  auto record = ZelCL::Testing::GetMediaLocatorRecord("L1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lastURL, ImmutableString("zelmedia://studio/b.mov"));
  EXPECT_EQ(record->updateCount, 1);
  EXPECT_EQ(record->urlAtUpdate, std::vector<ImmutableString>{"zelmedia://studio/a.mov"});

  auto request = ZelCL::Query<ZelCL::IZelCRequest>(locator);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->IsLoaded());
  // Changes the flag behind the existing request pointer, which must report it without a new
  // query.
  ZelCL::Testing::SetMediaLocatorLoaded("L1", true);
  EXPECT_TRUE(request->IsLoaded());
  request->SetModified(true);
  request->SetModified(false);
  // Both calls are kept in order, not just the final state.
  EXPECT_EQ(ZelCL::Testing::GetMediaLocatorRecord("L1")->setModifiedCalls,
            (std::vector<bool>{true, false}));

  auto settings = ZelCL::Query<ZelCL::IZelCRequest>(mServer->GetClientSettings());
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->IsLoaded());

  ZelCL::Testing::LogOut();
  // The server reference outlives the login, but it then gives no locator, and the refused ask
  // leaves no record.
  EXPECT_FALSE(mServer->GetOrCreateMediaLocator("L3"));
  EXPECT_FALSE(ZelCL::Testing::GetMediaLocatorRecord("L3"));
}

// The ID is the two GUIDs in argument order, joined by an underscore. Braces and lower case in the
// input do not survive: "{00112233-...}" is written bare and in upper case.
TEST(ZelCLMediaLocatorID, FormIsFrozen) {
  // Stored on the central server and in projects: these texts never change.
  EXPECT_EQ(ZelCL::IZelCMediaLocator::CreateMediaLocatorID(
                Guid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                Guid("{00112233-4455-6677-8899-aabbccddeeff}")),
            ImmutableString("6F9619FF-8B86-D011-B42D-00C04FC964FF_00112233-4455-6677-8899-"
                            "AABBCCDDEEFF"));
  // Null GUIDs are written out as zeros, so the ID has the same length as any other and is never
  // empty.
  EXPECT_EQ(ZelCL::IZelCMediaLocator::CreateMediaLocatorID(Guid(), Guid()),
            ImmutableString("00000000-0000-0000-0000-000000000000_00000000-0000-0000-0000-"
                            "000000000000"));
}

TEST_F(ZelCLTest, ProductionsHoldAndWriteXMP) {
  ZelCL::Testing::SetAssetXMP("prod", "L1", "<x:xmpmeta/>");
  auto production = ZelCL::Testing::CreateProduction("prod", true);
  // Begins non-empty to show that the call replaces the text instead of appending. An unknown
  // asset then clears it, so no earlier packet can be mistaken for its own.
  std::string packet = "left over";
  production->GetAssetXMP(packet, "L1");
  EXPECT_EQ(packet, "<x:xmpmeta/>");
  production->GetAssetXMP(packet, "unknown");
  EXPECT_EQ(packet, "");

  auto writer = ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(production);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->SetAssetXMP("L2", "<new/>", true));
  production->GetAssetXMP(packet, "L2");
  EXPECT_EQ(packet, "<new/>");

  // With writes failing, SetAssetXMP returns false and the stored packet stays as it was.
  ZelCL::Testing::SetFailures({.metadataWriteFails = true});
  EXPECT_FALSE(writer->SetAssetXMP("L2", "<dropped/>", true));
  production->GetAssetXMP(packet, "L2");
  EXPECT_EQ(packet, "<new/>");

  // A second object for the same production name finds the packet stored earlier, so the packets
  // belong to the name and not to the object. Without write access the writer interface is not
  // offered at all.
  auto readOnly = ZelCL::Testing::CreateProduction("prod", false);
  EXPECT_FALSE(ZelCL::Query<ZelCL::IZelCProductionMetadataWriter>(readOnly));
  readOnly->GetAssetXMP(packet, "L1");
  EXPECT_EQ(packet, "<x:xmpmeta/>");
}

// Runs outside the fixture, without a login, so it resets the recorded boxes itself at both ends.
TEST(ZelCLMessageBox, RecordedAndAssertedOffTheMainThread) {
  ZelCL::Testing::Reset();
  zeltest::TraceCapture traces("ZelCL=5");
  zeltest::AssertionCapture assertions;
  int32_t button = 0;
  Olm::MainThread::Post([&] { button = ZelCL::SimpleMessageBox(u"Title", u"Upload failed", 1); });
  // The posted call runs only when the queue is drained, so this must come before the button is
  // read. The count of 1 proves that it ran.
  ASSERT_EQ(Olm::MainThread::Drain(5000), 1u) << "the posted box did not run";
  EXPECT_EQ(button, 1);
  EXPECT_EQ(assertions.Count(), 0u);
  EXPECT_EQ(traces.Count("Title: Upload failed", "ZelCL", 5), 1u);

  std::thread worker([&] { button = ZelCL::SimpleMessageBox(u"Other", u"From a worker", 2); });
  // Joining first makes it safe to read what the worker wrote and recorded.
  worker.join();
  // The assertion does not stop the call: the box from the worker is still recorded, second in
  // order.
  EXPECT_EQ(assertions.Count(), 1u);
  auto boxes = ZelCL::Testing::GetMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, u"Title");
  EXPECT_EQ(boxes[0].text, u"Upload failed");
  EXPECT_EQ(boxes[0].icon, 1);
  EXPECT_EQ(boxes[1].title, u"Other");
  EXPECT_EQ(boxes[1].icon, 2);
  ZelCL::Testing::Reset();
}

// A client that reconnects for days asks for an enclosure each time: the
// stand-in keeps the count of every ask but only the latest names.
TEST_F(ZelCLTest, EnclosureAsksKeepTheCountAndOnlyTheLatestNames) {
  auto enclosures = std::make_shared<ZelCL::IZelCEnclosures>();
  constexpr int kAsks = 1000;
  for (int i = 0; i < kAsks; ++i)
    ZelCL::LoadSpecificEnclosure(enclosures, ImmutableString("name" + std::to_string(i)),
                                 Guid::CreateUnique(),
                                 [](int32_t, const ZelCL::ServerResourcePtr&) {});
  // Every ask is counted, including those whose names have been dropped.
  EXPECT_EQ(ZelCL::Testing::GetEnclosureLoadCount(), kAsks);
  const auto names = ZelCL::Testing::GetEnclosureNamesAsked();
  ASSERT_EQ(names.size(), ZelCL::Testing::kEnclosureNamesKept);
  // The names kept are the tail of name0 to name999. If 10 were kept, the front would be name990
  // and the back name999.
  EXPECT_EQ(names.front(), "name" + std::to_string(kAsks - int(names.size())));
  EXPECT_EQ(names.back(), "name" + std::to_string(kAsks - 1));
}
