// The cluster on loopback: the render-node simulator in a process of its own,
// the connection that carries the logged-in server's rate limit, a dropped RPC
// session and the reconnect. One line per step on stdout, traces on stderr.
// Usage: cluster-demo [simulator program]. Exits non-zero naming the step that
// did not happen in time.
#include <boost/any.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../tests/peers/support/PeerProcess.h"
#include "cluster/ZelCluster.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/utility/Guid.h"
#include "moxmarshal/RPCClient.h"
#include "moxtransport/SocketTransport.h"
#include "zelcl/ZelCL.h"

namespace {

namespace ser = moxcore::serialization;
using moxcore::utility::Guid;

constexpr auto kStepTimeout = std::chrono::seconds(10);

// The simulator steered over its control port.
class Simulator {
 public:
  bool Start(const std::string& program, const Guid& uid) {
    if (!mPeer.Start(program, {uid.AsUTF8String()})) return false;
    mTransport = moxtransport::SocketTransport::Create(1);
    auto s = mTransport->ClientStart("127.0.0.1", static_cast<uint16_t>(mPeer.Port("control")));
    if (!s) return false;
    mControl = std::make_shared<moxmarshal::RPCClient>(s, u"control");
    return true;
  }
  void Stop() {
    mControl.reset();
    if (mTransport) mTransport->Shutdown();
    mTransport.reset();
    mPeer.Stop();
  }
  int Port(const char* key) const { return mPeer.Port(key); }

  // The "value" of the call's result; empty on error or time-out.
  ser::VariantPtr Call(const char* method, const ser::VariantPtr& params = ser::MakeArray()) {
    auto promise = std::make_shared<std::promise<ser::VariantPtr>>();
    auto future = promise->get_future();
    mControl->SendRequest(
        ser::BuildCall(method, params),
        [promise](const ser::VariantPtr& r, int64_t) {
          ser::VariantPtr v =
              r && ser::IsObject(*r) ? ser::GetVariantInObject(r, "value") : nullptr;
          promise->set_value(v ? v : ser::MakeNull());
        },
        [promise](int32_t, const std::u16string&, int64_t) { promise->set_value(nullptr); });
    if (future.wait_for(kStepTimeout) != std::future_status::ready) return nullptr;
    return future.get();
  }
  ser::VariantPtr Connects() {
    auto v = Call("sim.Connects");
    return v && ser::IsArray(*v) ? v : nullptr;
  }

 private:
  zeltest::PeerProcess mPeer;
  std::shared_ptr<moxtransport::SocketTransport> mTransport;
  std::shared_ptr<moxmarshal::RPCClient> mControl;
};

// The cluster's state is only observable by asking, so steps are bounded polls.
template <class F>
bool Within(F&& cond) {
  auto end = std::chrono::steady_clock::now() + kStepTimeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Available(const Guid& uid) {
  ZelCL::RenderNode n;
  return ZelMedia::GetRenderNode(uid, n);
}

std::string DefaultSimulator() {
#ifdef ZEL_BINARY_DIR
  return std::string(ZEL_BINARY_DIR) + "/peers/zel_render_node_cluster";
#else
  return "zel_render_node_cluster";
#endif
}

int Fail(const char* step) {
  std::printf("FAILED: %s did not happen within 10 s\n", step);
  std::fflush(stdout);
  return 1;
}

int Run(const std::string& program) {
  Guid uid = Guid::CreateUnique();
  Simulator sim;
  if (!sim.Start(program, uid)) return Fail("starting the render-node simulator");
  std::printf("simulator %s: rpc=%d bts=%d control=%d\n", program.c_str(), sim.Port("rpc"),
              sim.Port("bts"), sim.Port("control"));

  ZelCL::Initialize();
  ZelCL::Testing::Reset();
  ZelCL::Testing::LogIn();
  ZelCL::Testing::SetEnclosureText(u"12.5");
  std::printf("client library: logged in, \"maximumBandwidth\" is \"12.5\"\n");

  ZelCL::RenderNode node;
  node.name = moxcore::utility::ImmutableString("sim");
  node.uid = uid;
  node.ip = "127.0.0.1";
  node.rpcPort = static_cast<uint16_t>(sim.Port("rpc"));
  node.btsPort = static_cast<uint16_t>(sim.Port("bts"));
  ZelMedia::InitializeZelCluster({node});
  std::printf("cluster: initialized with node %s\n", uid.AsUTF8String().c_str());

  int rc = 0;
  auto fail = [&](const char* step) {
    rc = Fail(step);
    return rc;
  };
  do {
    if (!Within([&] { return Available(uid); })) {
      fail("the node becoming available");
      break;
    }
    ZelCL::RenderNode got;
    ZelMedia::GetRenderNode(uid, got);
    std::printf("node available: %s at %s rpc=%u bts=%u\n", got.uid.AsUTF8String().c_str(),
                got.ip.c_str(), got.rpcPort, got.btsPort);

    auto connects = sim.Connects();
    auto rate = connects && !ser::AsArray(*connects).empty()
                    ? ser::GetVariantInObject(ser::AsArray(*connects).back(), "rateLimit")
                    : nullptr;
    if (!rate || rate->type() != typeid(double)) {
      fail("the simulator reporting ConnectToServer's rate limit");
      break;
    }
    std::printf("ConnectToServer carried rateLimit %g\n", boost::any_cast<double>(*rate));

    // The first reconnect is dropped as well, so the outage outlasts a poll.
    auto p = ser::MakeArray();
    ser::AppendToArray(p, ser::MakeValue(int64_t(1)));
    if (!sim.Call("sim.DropRPC", p)) {
      fail("the simulator dropping the RPC session");
      break;
    }
    std::printf("simulator: dropped the node's RPC session\n");
    if (!Within([&] { return !Available(uid); })) {
      fail("the node becoming unavailable");
      break;
    }
    std::printf("node unavailable: GetRenderNode is false\n");

    if (!Within([&] {
          auto c = sim.Connects();
          return c && ser::AsArray(*c).size() >= 3;
        }) ||
        !Within([&] { return Available(uid); })) {
      fail("the reconnect");
      break;
    }
    std::printf("node available again after %zu ConnectToServer calls: GetRenderNode is true\n",
                ser::AsArray(*sim.Connects()).size());
  } while (false);

  ZelMedia::TerminateZelCluster();
  std::printf("cluster: terminated\n");
  ZelCL::Shutdown();
  std::printf("client library: shut down\n");
  sim.Stop();
  std::printf("simulator: stopped\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ZELMEDIA_TRACE", "ZelCluster=5", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(argc > 1 ? argv[1] : DefaultSimulator());
}
