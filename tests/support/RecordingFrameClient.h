#pragma once
// A host's frame client as tests hand it to a source: it records every call
// (kind, context, host request id, time, frame, result and thread), lets a
// test wait for calls with a time-out, and can run a hook from inside a call,
// so a test can call back into the source the way a host may.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kw/VideoFrame.h"
#include "moxmediatypes/MediaTypes.h"
#include "olm/OlmUnknown.h"
#include "olm/Result.h"
#include "ry/RenderFrameClient.h"

namespace zeltest {

class RecordingFrameClient final : public Ry::IRenderFrameClient {
 public:
  enum class Kind { Completed, Cancelled, Error };
  struct Call {
    Kind kind = Kind::Completed;
    uint64_t context = 0;
    uint32_t hostRequestID = 0;
    moxmediatypes::TickTime time;
    Olm::InterfaceRef<Kw::IVideoFrame> frame;  // Completed only; may be empty
    Olm::Result result = Olm::kSuccess;        // Error only
    std::thread::id thread;
  };
  // Runs inside the call, after it was recorded, on the calling thread.
  using Hook = std::function<void(const Call&)>;

  static Olm::InterfaceRef<RecordingFrameClient> Create() {
    return Olm::InterfaceRef<RecordingFrameClient>::Attach(new RecordingFrameClient);
  }
  static const Olm::InterfaceID& IID() {
    static const Olm::InterfaceID id("DDA879DF-0140-4FC3-9BF5-4957E4F5E42F");
    return id;
  }

  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (!out) return Olm::kResultFailure;
    if (iid == IID() || iid == Ry::IRenderFrameClient::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Ry::IRenderFrameClient*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    return Olm::kResultNoInterface;
  }

  void OnRenderCompleted(uint64_t context, uint32_t hostRequestID, moxmediatypes::TickTime time,
                         Kw::IVideoFrame* frame) override {
    Record(MakeCall(Kind::Completed, context, hostRequestID, time, frame));
  }
  void OnRenderCancelled(uint64_t context, uint32_t hostRequestID,
                         moxmediatypes::TickTime time) override {
    Record(MakeCall(Kind::Cancelled, context, hostRequestID, time));
  }
  void OnRenderError(uint64_t context, uint32_t hostRequestID, moxmediatypes::TickTime time,
                     Olm::Result result) override {
    Record(MakeCall(Kind::Error, context, hostRequestID, time, nullptr, result));
  }

  // Replaces the hook; an empty one removes it. A hook running meanwhile
  // finishes as it began.
  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHook = std::move(hook);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.size();
  }
  // The calls that answered one host request id, in arrival order.
  std::vector<Call> CallsFor(uint32_t hostRequestID) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Call> out;
    for (const Call& c : mCalls)
      if (c.hostRequestID == hostRequestID) out.push_back(c);
    return out;
  }
  size_t CountOf(Kind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const Call& c : mCalls) n += c.kind == kind;
    return n;
  }

  // Waits until at least n calls were recorded and their hooks have returned.
  ::testing::AssertionResult WaitForCalls(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mChanged.wait_for(lock, timeout, [&] { return mCalls.size() >= n && mHooksRunning == 0; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << timeout.count() / 1000.0 << " s for " << n
                                         << " frame client calls, have " << mCalls.size()
                                         << (mHooksRunning ? " (a hook is still running)" : "");
  }
  // Waits for the first call that answers hostRequestID and gives it.
  ::testing::AssertionResult WaitForRequest(
      uint32_t hostRequestID, Call* out = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mMutex);
    const Call* found = nullptr;
    auto has = [&] {
      for (const Call& c : mCalls)
        if (c.hostRequestID == hostRequestID) {
          found = &c;
          return mHooksRunning == 0;
        }
      return false;
    };
    if (!mChanged.wait_for(lock, timeout, has))
      return ::testing::AssertionFailure() << "waited " << timeout.count() / 1000.0
                                           << " s for a frame client call for host request "
                                           << hostRequestID << ", have " << mCalls.size();
    if (out) *out = *found;
    return ::testing::AssertionSuccess();
  }

  static const char* KindName(Kind k) {
    switch (k) {
      case Kind::Completed:
        return "completed";
      case Kind::Cancelled:
        return "cancelled";
      case Kind::Error:
        return "error";
    }
    return "?";
  }

 private:
  RecordingFrameClient() { mOlmRefs.SetObject(static_cast<Ry::IRenderFrameClient*>(this)); }

  static Call MakeCall(Kind kind, uint64_t context, uint32_t hostRequestID,
                       moxmediatypes::TickTime time, Kw::IVideoFrame* frame = nullptr,
                       Olm::Result result = Olm::kSuccess) {
    Call c;
    c.kind = kind;
    c.context = context;
    c.hostRequestID = hostRequestID;
    c.time = time;
    c.frame = Olm::InterfaceRef<Kw::IVideoFrame>(frame);
    c.result = result;
    return c;
  }

  void Record(Call c) {
    c.thread = std::this_thread::get_id();
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(c);
      hook = mHook;
      if (hook) ++mHooksRunning;
    }
    mChanged.notify_all();
    if (!hook) return;
    // Done even when the hook throws, so no wait hangs on it.
    struct Done {
      RecordingFrameClient* self;
      ~Done() {
        {
          std::lock_guard<std::mutex> lock(self->mMutex);
          --self->mHooksRunning;
        }
        self->mChanged.notify_all();
      }
    } done{this};
    // Outside the lock: the hook may make the source call this client again.
    hook(c);
  }

  Olm::ReferenceCount mOlmRefs;
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<Call> mCalls;
  Hook mHook;
  int mHooksRunning = 0;
};

}  // namespace zeltest
