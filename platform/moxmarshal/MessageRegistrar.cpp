/*
 * Keeps one handler per message name, stored with the token of its registration, in a map guarded
 * by a mutex. Register hands out increasing tokens and a later registration takes over the name.
 * Handlers leave the map under the lock, but their last reference is dropped after it, so a
 * handler's destructor may call back into the registrar.
 */
#include "moxmarshal/MessageRegistrar.h"

#include "moxcore/trace/Trace.h"

namespace moxmarshal {

std::shared_ptr<MessageRegistrar> MessageRegistrar::Instance() {
  static const std::shared_ptr<MessageRegistrar> instance(new MessageRegistrar());
  return instance;
}

std::shared_ptr<MessageRegistrar> MessageRegistrar::Create() {
  return std::shared_ptr<MessageRegistrar>(new MessageRegistrar());
}

MessageRegistrar::Token MessageRegistrar::Register(const std::string& name,
                                                   MessageHandlerPtr handler) {
  // Declared before the lock guard, so it is destroyed after the mutex is released.
  MessageHandlerPtr replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(mMutex);
  Token token = mNextToken++;
  auto it = mHandlers.find(name);
  if (it != mHandlers.end()) {
    MOX_TRACE("moxmarshal", 6, "MessageRegistrar: replacing the handler of " << name);
    replaced = std::move(it->second.second);
    it->second = {token, std::move(handler)};
  } else {
    mHandlers.emplace(name, std::make_pair(token, std::move(handler)));
  }
  return token;
}

void MessageRegistrar::UnRegister(const std::string& name) {
  MessageHandlerPtr removed;
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mHandlers.find(name);
  if (it == mHandlers.end()) return;
  removed = std::move(it->second.second);
  mHandlers.erase(it);
}

// If one owner registers a name and gets token 1, and another replaces it with token 2, removal
// with token 1 returns false and leaves the newer handler alone.
bool MessageRegistrar::UnRegister(const std::string& name, Token token) {
  MessageHandlerPtr removed;
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mHandlers.find(name);
  if (it == mHandlers.end() || it->second.first != token) return false;
  removed = std::move(it->second.second);
  mHandlers.erase(it);
  return true;
}

MessageHandlerPtr MessageRegistrar::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mHandlers.find(name);
  // The shared pointer keeps the handler alive for the caller even if the name is unregistered
  // meanwhile.
  return it == mHandlers.end() ? nullptr : it->second.second;
}

}  // namespace moxmarshal
