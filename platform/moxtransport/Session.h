#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "moxcore/utility/Guid.h"
#include "moxcore/utility/RecycledMemory.h"
#include "moxtransport/TransportTypes.h"

namespace moxtransport {

namespace detail {
class SessionImpl;
}

// One TCP connection carrying whole messages. Handles are shared; the
// connection closes when the last handle goes (a server keeps its accepted
// sessions until they close) or on Close().
//
// Messages reach the data handlers installed when the message comes up, in
// installation order, one message at a time. A message that arrives while no
// handler is installed waits for the next one. After the connection ends, what
// was read is delivered first, then each closed handler runs once.
//
// The operations are virtual so that tests can stand a scripted session in
// for a connection.
class Session {
 public:
  explicit Session(std::shared_ptr<detail::SessionImpl> impl);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On a session that has already closed the handler still runs, once.
  virtual moxcore::utility::Guid AddSessionClosedHandler(SessionClosedHandler handler);
  virtual void RemoveSessionClosedHandler(const moxcore::utility::Guid& id);

  virtual moxcore::utility::Guid AddDataHandler(DataHandler handler);
  // Safe from any thread and from inside a handler; once it returns no new
  // call of the handler starts.
  virtual void RemoveDataHandler(const moxcore::utility::Guid& id);

  // Unique among the sessions of the process.
  uint64_t GetID() const;

  // Each send is one message at the peer. 0: accepted, and the completion will
  // run once on a transport thread; anything else: refused, no completion.
  virtual TransportError SendBytes(const ByteVectorPtr& bytes, SendCompletion completion = {});
  virtual TransportError SendBuffer(const moxcore::utility::RecycledMemory::Ptr& buffer,
                            SendCompletion completion = {});

  // "ip:port" of the remote end.
  void GetRemoteAddress(std::string& out) const;
  std::string GetRemoteAddress() const;

  // While paused no read starts, so TCP flow control holds the peer back;
  // messages already read are still delivered, and Close still runs the
  // closed handlers.
  virtual void SetReadPaused(bool paused);

  virtual void Close();
  virtual bool IsClosed() const;

 protected:
  Session() = default;

 private:
  std::shared_ptr<detail::SessionImpl> mImpl;
};

}  // namespace moxtransport
