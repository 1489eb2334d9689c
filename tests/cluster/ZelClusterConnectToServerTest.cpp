/*
 * Checks both ends of the ConnectToServer exchange without a network. A call object is built from
 * two fresh ids and a rate limit and its members are read back by key. Then reply texts go through
 * the JSON parser into the reply reader, from nearly empty ones to a complete one.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>

#include "cluster/ZelClusterConnectToServer.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;

TEST(ZelClusterConnectToServerRecords, RequestKeysAndReplyDefaults) {
  Guid node = Guid::CreateUnique(), client = Guid::CreateUnique();
  auto call = ZelMediaProtocol::BuildConnectToServerCall({node, client, 12.5f});
  EXPECT_EQ(boost::any_cast<std::string>(*ser::GetVariantInObject(call, "method")),
            "com.corvane.velmora.ConnectToServer");
  const auto& params = ser::AsArray(*ser::GetVariantInObject(call, "params"));
  ASSERT_EQ(params.size(), 1u);
  const auto& o = ser::AsObject(*params[0]);
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(boost::any_cast<std::string>(*o.at("renderNodeUID")), node.AsUTF8String());
  // any_cast never converts, so this and the next line pin the stored types as well as the values:
  // the float 12.5f must be held as a double.
  EXPECT_EQ(boost::any_cast<uint64_t>(*o.at("version")), 35u);
  EXPECT_EQ(boost::any_cast<double>(*o.at("rateLimit")), 12.5);

  // Incomplete replies must not throw: even where clientID is present but is no id, both ids come
  // back null.
  for (const char* text : {"{}", R"({"value": {}})", R"({"value": {"clientID": "x"}})"}) {
    auto r = ZelMediaProtocol::ReadConnectToServerReply(*ser::JSONParse(text));
    EXPECT_TRUE(r.renderNodeUID.IsNull() && r.clientID.IsNull()) << text;
  }
  auto r = ZelMediaProtocol::ReadConnectToServerReply(
      *ser::JSONParse(R"({"value": {"renderNodeUID": ")" + node.AsUTF8String() +
                      R"(", "clientID": ")" + client.AsUTF8String() + R"("}})"));
  EXPECT_EQ(r.renderNodeUID, node);
  EXPECT_EQ(r.clientID, client);
  EXPECT_THROW(
      ZelMediaProtocol::ReadConnectToServerReply(*ser::JSONParse(R"({"value": {"clientID": 5}})")),
      boost::bad_any_cast);
}

}  // namespace
