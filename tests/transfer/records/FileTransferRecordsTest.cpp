/*
 * Checks the transfer records as they travel: written to JSON and read back, wrapped as RPC
 * results, passed as call arguments to handlers, and sent from a client to a server over loopback.
 * The text checks lean on values that are easily lost, such as integers above the signed 64-bit
 * range. Malformed text and wrong types throw when read directly, while a handler turns a bad
 * argument into an error naming its position. Separate tests cover how a relative path becomes a
 * file under a folder, and whether Python's JSON parser agrees with the written text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "cluster/NetworkUtils.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/UTF.h"
#include "moxmarshal/FunctionHandlers.h"
#include "moxmarshal/RPCClient.h"
#include "moxmarshal/RPCServer.h"
#include "moxtransport/SocketTransport.h"
#include "support/TestSupport.h"
#include "transfer/FileContentHasher.h"
#include "transfer/FileTransferIdentifier.h"
#include "transfer/FileTransferProtocol.h"

namespace {

namespace fs = std::filesystem;
namespace ms = moxcore::serialization;
namespace zp = ZelMediaProtocol;
using namespace FileTransferProtocol;
using moxcore::filesupport::Dir;
using moxcore::filesupport::File;
using moxcore::utility::Guid;
using moxcore::utility::ImmutableString;

// Reads the text into a default-constructed T, so a member lost on the way comes back as its
// default and fails the comparison if the original held another value.
template <class T>
T RoundTrip(const T& r) {
  T out;
  zp::FromSerializerWrappedJSON(zp::ToSerializerWrappedJSON(r), out);
  return out;
}

size_t Keys(const ms::VariantPtr& v) { return ms::AsObject(*v).size(); }

TEST(FileTransferRecordsTest, RecordsRoundTrip) {
  ZelMediaTransferSingleFile minimal;
  minimal.zelmediauri = ImmutableString("zelmedia://m/a");
  minimal.bytesToTransfer = 12;
  // Seven members are written even in this sparse record, against ten for the full one below, so
  // three appear only once they hold something.
  EXPECT_EQ(Keys(ToVariant(minimal)), 7u);
  EXPECT_EQ(RoundTrip(minimal), minimal);

  ZelMediaTransferSingleFile full = minimal;
  full.mediaLocatorID = ImmutableString("loc");
  full.mediaLocatorZelMediaURI = ImmutableString("zelmedia://m/base");
  full.asset = {ImmutableString("p"), ImmutableString("v"), ImmutableString("a")};
  full.transferJobURL = ImmutableString("https://job");
  // The numbers sit at the edges: the largest 32-bit index, a byte count too large for a signed
  // 64-bit integer, and the largest unsigned 64-bit value. A detour through double would turn
  // 2^63+5 into 2^63.
  full.fileIndex = 0xFFFFFFFFu;
  full.nTotalFiles = 3;
  full.nBytesTransferred = (uint64_t(1) << 63) + 5;
  full.nTotalBytes = ~uint64_t(0);
  EXPECT_EQ(Keys(ToVariant(full)), 10u);
  EXPECT_EQ(RoundTrip(full), full);

  ZelFileTransferItem item("/src/a.mov", ImmutableString("zelmedia://x"), true);
  EXPECT_TRUE(item.transfer);
  item.transfer = false;
  EXPECT_EQ(RoundTrip(item), item);
  ZelFileTransferItem noTransfer;
  zp::FromSerializerWrappedJSON(std::string(R"({"src":"s","transfer":true})"), noTransfer);
  EXPECT_TRUE(noTransfer.transfer);
  // The object still holds true from the previous read. A text without the member must reset it to
  // false, unlike the constructor used for item, which sets true.
  zp::FromSerializerWrappedJSON(std::string(R"({"src":"s"})"), noTransfer);
  EXPECT_FALSE(noTransfer.transfer);

  FileAndOffset fo{item, (uint64_t(1) << 63) + 5};
  EXPECT_EQ(RoundTrip(fo), fo);
  FileAndOffset signedPeer;
  // A peer that writes offsets as signed sends 2^63+5 as a negative number: 2^64 -
  // 9223372036854775803 = 9223372036854775813, the same 64 bits read as unsigned.
  zp::FromSerializerWrappedJSON(std::string(R"({"offset":-9223372036854775803})"), signedPeer);
  EXPECT_EQ(signedPeer.offset, (uint64_t(1) << 63) + 5);

  ZelFileTransferJobResponse response;
  response.jobStatusCode = -1;
  response.files = {fo, FileAndOffset{}};
  EXPECT_EQ(RoundTrip(response), response);
  ZelFileTransferJobRequest request{ImmutableString("j"), ImmutableString("p"), {item, item}};
  EXPECT_EQ(RoundTrip(request), request);

  ZelMediaTransferSingleFileFinished report{Guid::CreateUnique(), 2, 5, 4};
  std::string text = zp::ToSerializerWrappedJSON(report);
  auto parsed = ms::JSONParse(text);
  EXPECT_EQ(Keys(parsed), 4u);
  EXPECT_FALSE(ms::ObjectHasProperty(*parsed, "SerializerWrappedObject"));
  EXPECT_EQ(RoundTrip(report), report);
  ZelMediaTransferSingleFileFinished wrapped;
  // The writer leaves the wrapper member out, but the reader accepts text with or without it.
  zp::FromSerializerWrappedJSON("{\"SerializerWrappedObject\":" + text + "}", wrapped);
  EXPECT_EQ(wrapped, report);
  // Takes the same text through bytes and then UTF-16, so the reader is also exercised on a 16-bit
  // string.
  auto bytes = ZelMedia::ToUint8VectorPtr(text);
  ZelMediaTransferSingleFileFinished fromSession;
  zp::FromSerializerWrappedJSON(ZelMedia::ToUTF16String(bytes), fromSession);
  EXPECT_EQ(fromSession, report);
}

TEST(FileTransferRecordsTest, ResultsAndBadInput) {
  EXPECT_EQ(ms::GetJSONUTF8String(*zp::MakeRPCResult(zp::ToVariant(std::vector<Guid>{}))),
            R"({"value":[]})");
  // A result without a value member reads as a default response and does not throw, whereas an
  // empty list above is still written out as a value.
  EXPECT_EQ(zp::ReadRPCResult<ZelFileTransferJobResponse>(*ms::JSONParse(std::string("{}"))),
            ZelFileTransferJobResponse{});
  ZelFileTransferJobResponse withURL;
  withURL.jobURL = ImmutableString("u");
  auto result = zp::MakeRPCResult(ToVariant(withURL));
  EXPECT_EQ(zp::ReadRPCResult<ZelFileTransferJobResponse>(*result).jobURL, ImmutableString("u"));

  ZelMediaTransferSingleFile f;
  // The 9 differs from the 7 in the text, whose fileIndex is valid and stands before the bad
  // member, so a reader that filled f directly could leave 7 behind.
  f.fileIndex = 9;
  EXPECT_THROW(
      zp::FromSerializerWrappedJSON(std::string(R"({"fileIndex":7,"bytesToTransfer":"x"})"), f),
      boost::bad_any_cast);
  EXPECT_EQ(f.fileIndex, 9u);  // nothing half-read comes back
  // Malformed text and a member of the wrong type raise different exceptions, so a caller that
  // wants to survive both has to catch both.
  EXPECT_THROW(zp::FromSerializerWrappedJSON(std::string("{not json"), f),
               boost::property_tree::ptree_error);
  ZelFileTransferJobRequest j;
  EXPECT_THROW(zp::FromSerializerWrappedJSON(std::string(R"({"files":[1]})"), j),
               boost::bad_any_cast);
}

TEST(FileTransferRecordsTest, MessageNames) {
  const std::pair<const char*, const char*> names[] = {
      {kZelMediaMarshalRequest_TransferSingleFile, "TransferSingleFile"},
      {kZelMediaMarshalRequest_TransferCancelled, "TransferCancelled"},
      {kZelMediaMarshalRequest_GetFileStateOnReceiver, "GetFileStateOnReceiver"},
      {kZelMediaMarshalRequest_GetActiveReceivers, "GetActiveReceivers"},
      {kZelMediaMarshalRequest_ForceErrorInReceiverNetworkSource,
       "ForceErrorInReceiverNetworkSource"},
      {kZelMediaMarshalRequest_ForceErrorInReceiverFileSink, "ForceErrorInReceiverFileSink"},
      {kZelMediaMarshalRequest_GetIsTransferDestroyed, "GetIsTransferDestroyed"},
      {kZelMediaMarshalRequest_GetFileHash, "GetFileHash"},
      {kZelMediaMarshalRequest_DisableRefreshMediaLocator, "DisableRefreshMediaLocator"},
  };
  for (auto [constant, verb] : names)
    EXPECT_EQ(std::string(constant), std::string("com.corvane.zelmediaserver.") + verb);
  EXPECT_NE(ZelMedia::MakeGuidSpecificName(kZelMediaMarshalRequest_TransferSingleFile,
                                           Guid::CreateUnique()),
            ZelMedia::MakeGuidSpecificName(kZelMediaMarshalRequest_TransferSingleFile,
                                           Guid::CreateUnique()));
  Guid t = Guid::CreateUnique();
  auto call =
      zp::BuildCall(kZelMediaMarshalRequest_GetFileHash, &GetFileHash, std::string("a/b"), t);
  EXPECT_NE(ms::GetJSONUTF8String(*call).find("\"a/b\",\"" + t.AsUTF8String() + "\""),
            std::string::npos);

  // A handler over the record answers a bad argument itself.
  auto bad = ms::MakeArray();
  ms::AppendToArray(bad, ms::JSONParse(std::string(R"({"fileIndex":"seven"})")));
  // Capturing has to start before HandleRequest, since the refusal is checked through its trace
  // and through the flag that stays false.
  zeltest::TraceCapture traces("moxmarshal=5");
  bool called = false;
  moxmarshal::FunctionRequestHandler<const ZelMediaTransferSingleFile&> handler(
      [&](moxmarshal::Responder&, const ZelMediaTransferSingleFile&) { called = true; });
  moxmarshal::Responder none;
  // The argument is an object, as it should be, but its fileIndex is text. The message names the
  // kind of the whole argument, hence "found object".
  handler.HandleRequest(none, {nullptr, "m"}, ms::AsArray(*bad));
  EXPECT_FALSE(called);
  EXPECT_EQ(
      traces.Count("bad argument 1 of \"m\": expected ZelMediaTransferSingleFile, found object"),
      1u);
}

TEST(FileTransferRecordsPathsTest, RelativePathsLandStrictlyUnderTheFolder) {
  zeltest::TempDir dir;
  Dir folder(moxcore::utility::UTF8to16(dir.Path().string()));
  // A null expectation means refused. Leading dots and separators are dropped as a run, so ../a/b
  // becomes a/b and .profile becomes profile, while "....//" has nothing left and is refused. A
  // ".." after the first name is refused rather than resolved. Backslashes count as separators.
  // The row with an embedded NUL passes its length, since the literal alone would end at the NUL.
  const std::pair<std::u16string, const char*> rows[] = {
      {u"./a/b", "a/b"},
      {u"/a/b", "a/b"},
      {u"\\a\\b", "a/b"},
      {u"../a/b", "a/b"},
      {u".profile", "profile"},
      {u"a\\b", "a/b"},
      {u"caf\u00e9/\u6587.mov", "caf\u00e9/\u6587.mov"},
      {u"a/../b", nullptr},
      {u"a\\..\\b", nullptr},
      {u"..", nullptr},
      {u"", nullptr},
      {u"....//", nullptr},
      {u"./", nullptr},
      {std::u16string(u"a\0b", 3), nullptr},
      {u"a/b/..", nullptr},
  };
  for (const auto& [rel, expected] : rows) {
    SCOPED_TRACE(moxcore::utility::UTF16to8(rel));
    auto file = ZelMedia::FileUnderDir(folder, rel);
    if (!expected) {
      EXPECT_FALSE(file);
      continue;
    }
    ASSERT_TRUE(file);
    EXPECT_EQ(moxcore::utility::UTF16to8(file->FullPath()), (dir.Path() / expected).string());
  }
  Guid t = Guid::CreateUnique();
  auto f = ZelMedia::FileUnderTransferDir(folder, t, "x/y");
  ASSERT_TRUE(f);
  EXPECT_EQ(moxcore::utility::UTF16to8(f->FullPath()),
            (dir.Path() / t.AsUTF8String() / "x/y").string());
}

// An independent parser reads what the writers make, big integers whole.
TEST(FileTransferRecordsTest, WrittenTextsParseWithPython) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // The name is given as the UTF-8 bytes C3 A9 and the script compares it with U+00E9, so a wrong
  // encoding shows up.
  ZelFileTransferItem item("/src/caf\xC3\xA9.mov", ImmutableString("zelmedia://x/a"), true);
  FileAndOffset fo{item, (uint64_t(1) << 63) + 5};
  ZelFileTransferJobResponse response{
      ImmutableString("u"), ImmutableString("s"), -1, ImmutableString("m \"q\""), {fo}};
  ZelMediaTransferSingleFile single;
  single.zelmediauri = ImmutableString("zelmedia://m/a");
  single.fileIndex = 0xFFFFFFFFu;
  single.nTotalBytes = ~uint64_t(0);
  ZelMediaTransferSingleFileFinished report{Guid::CreateUnique(), 2, 5, 4};
  // Each name becomes a file name and then, with ".json" cut off, the key the script looks up, so
  // renaming a row means changing the script.
  const std::pair<std::string, std::string> texts[] = {
      {"item", zp::ToSerializerWrappedJSON(item)},
      {"request", zp::ToSerializerWrappedJSON(ZelFileTransferJobRequest{
                      ImmutableString("j"), ImmutableString("p"), {item}})},
      {"offset", zp::ToSerializerWrappedJSON(fo)},
      {"response", zp::ToSerializerWrappedJSON(response)},
      {"single", zp::ToSerializerWrappedJSON(single)},
      {"report", zp::ToSerializerWrappedJSON(report)},
  };
  zeltest::TempDir dir;
  fs::create_directories(dir.Path() / "texts");
  for (const auto& [name, text] : texts)
    std::ofstream(dir.Path() / "texts" / (name + ".json")) << text;
  // Objects travel bare, without the wrapper member.
  const std::string script =
      "import json,os,sys\n"
      "d=sys.argv[1]\n"
      "r={n[:-5]:json.load(open(os.path.join(d,n),encoding='utf-8')) for n in os.listdir(d)}\n"
      "ok=all(type(v) is dict and 'SerializerWrappedObject' not in v for v in r.values())\n"
      "ok=ok and r['item']['src']=='/src/caf\\u00e9.mov' and r['item']['transfer'] is True\n"
      "ok=ok and r['request']['files'][0]==r['item']\n"
      "ok=ok and r['offset']['offset']==2**63+5 and r['response']['files'][0]==r['offset']\n"
      "ok=ok and r['response']['jobStatusCode']==-1 and r['response']['jobStatusMessage']=='m "
      "\"q\"'\n"
      "ok=ok and len(r['single'])==7 and r['single']['fileIndex']==4294967295\n"
      "ok=ok and r['single']['nTotalBytes']==2**64-1\n"
      "ok=ok and sorted(r['report'])==['filesFinished','state','totalFiles','transferGuid']\n"
      "ok=ok and r['report']['state']==4\n"
      "ok or print(r)\n"
      "sys.exit(0 if ok else 1)\n";
  // Kept beside texts and not in it, because the script loads each file it finds there as JSON.
  std::ofstream(dir.Path() / "check.py") << script;
  EXPECT_EQ(std::system(("python3 " + (dir.Path() / "check.py").string() + " " +
                         (dir.Path() / "texts").string())
                            .c_str()),
            0);
}

// Handlers over the records, registered on a server that a client reaches over
// loopback: a good call gets through, a bad argument is answered -10004 with its
// position and the expected and found kinds.
TEST(FileTransferRecordsTest, HandlersAnswerBadArgumentsOverASession) {
  auto transport = moxtransport::SocketTransport::Create(2);
  auto registrar = moxmarshal::MessageRegistrar::Create();
  // Guards handled and the Answer objects, which callbacks and the test body both touch, possibly
  // on different threads.
  std::mutex m;
  std::vector<std::string> handled;
  registrar->Register(
      kZelMediaMarshalRequest_TransferSingleFile,
      moxmarshal::MakeFunctionRequestHandler(
          std::function<void(moxmarshal::Responder&, const ZelMediaTransferSingleFile&)>(
              [&](moxmarshal::Responder& r, const ZelMediaTransferSingleFile& f) {
                {
                  // The inner block releases the lock before the reply is sent, so m is not held
                  // during SendSimpleOK.
                  std::lock_guard<std::mutex> lock(m);
                  handled.push_back(f.zelmediauri.UTF8());
                }
                r.SendSimpleOK();
              })));
  registrar->Register(
      kZelMediaMarshalRequest_GetFileStateOnReceiver,
      moxmarshal::MakeFunctionRequestHandler(std::function<void(moxmarshal::Responder&, const Guid&,
                                                                const ZelFileTransferJobRequest&)>(
          [&](moxmarshal::Responder& r, const Guid&, const ZelFileTransferJobRequest& j) {
            {
              std::lock_guard<std::mutex> lock(m);
              handled.push_back(j.jobURL.UTF8());
            }
            r.SendSimpleOK();
          })));
  // Port 0 leaves the choice of a free port to the system, and the client asks the server for the
  // number.
  auto server = moxmarshal::RPCServer::Create(transport, 0, true, registrar);
  ASSERT_TRUE(server);
  moxmarshal::RPCClient client(transport->ClientStart("127.0.0.1", server->GetPort()), u"test",
                               moxmarshal::MessageRegistrar::Create());

  struct Answer {
    bool done = false;
    int32_t code = 0;
    std::string text;
  };
  // Sends a request and blocks until a callback reports, which makes the asynchronous client
  // usable as a plain function. Each callback holds the Answer by shared_ptr because a reply may
  // come after the ten-second wait has given up and this function has returned.
  auto call = [&](const ms::VariantPtr& request) {
    auto answer = std::make_shared<Answer>();
    client.SendRequest(
        request,
        [&m, answer](const ms::VariantPtr&, int64_t) {
          std::lock_guard<std::mutex> lock(m);
          answer->done = true;
        },
        [&m, answer](int32_t code, const std::u16string& text, int64_t) {
          std::lock_guard<std::mutex> lock(m);
          answer->done = true;
          answer->code = code;
          answer->text = moxcore::utility::UTF16to8(text);
        });
    // The condition takes the lock itself, so the caller must not hold m; the copy below locks
    // again afterwards. ASSERT_TRUE would not compile here, since the lambda returns a value.
    EXPECT_TRUE(zeltest::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return answer->done;
        },
        std::chrono::seconds(10)))
        << "no answer to " << ms::GetJSONUTF8String(*request);
    std::lock_guard<std::mutex> lock(m);
    return *answer;
  };
  // Builds the call from raw JSON parameters, so a badly typed argument can be sent that a real
  // record could not hold.
  auto raw = [](const char* method, const char* params) {
    return ms::BuildCall(method, ms::JSONParse(std::string(params)));
  };

  ZelMediaTransferSingleFile file;
  file.zelmediauri = ImmutableString("zelmedia://m/a");
  EXPECT_EQ(
      call(zp::BuildCall(kZelMediaMarshalRequest_TransferSingleFile, &TransferSingleFile, file))
          .code,
      0);
  ZelFileTransferJobRequest job{ImmutableString("job"), ImmutableString("p"), {}};
  EXPECT_EQ(call(zp::BuildCall(kZelMediaMarshalRequest_GetFileStateOnReceiver,
                               &GetFileStateOnReceiver, Guid::CreateUnique(), job))
                .code,
            0);

  // Positions count from 1. In the last row the Guid is fine and the second argument fails because
  // files holds a number, yet the message reports the kind of the outer value, an object.
  const struct {
    const char* method;
    const char* params;
    const char* text;
  } bad[] = {
      {kZelMediaMarshalRequest_TransferSingleFile, R"([{"fileIndex":"seven"}])",
       "bad argument 1 of \"com.corvane.zelmediaserver.TransferSingleFile\": expected "
       "ZelMediaTransferSingleFile, found object"},
      {kZelMediaMarshalRequest_TransferSingleFile, R"(["zelmedia://m/a"])",
       "bad argument 1 of \"com.corvane.zelmediaserver.TransferSingleFile\": expected "
       "ZelMediaTransferSingleFile, found string"},
      {kZelMediaMarshalRequest_GetFileStateOnReceiver,
       R"(["00000000-0000-0000-0000-000000000001",{"files":[7]}])",
       "bad argument 2 of \"com.corvane.zelmediaserver.GetFileStateOnReceiver\": expected "
       "ZelFileTransferJobRequest, found object"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.params);
    Answer a = call(raw(row.method, row.params));
    EXPECT_EQ(a.code, -10004);
    EXPECT_EQ(a.text, row.text);
  }
  std::lock_guard<std::mutex> lock(m);
  // Two entries for five calls: the three bad ones were answered without reaching a handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"zelmedia://m/a", "job"}));
  server->Stop();
  transport->Shutdown();
}

}  // namespace
