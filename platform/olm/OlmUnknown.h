#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "moxcore/utility/Guid.h"
#include "olm/Result.h"

namespace Olm {

using InterfaceID = moxcore::utility::Guid;
using ClassID = moxcore::utility::Guid;

// Base of every component interface. Slots: AddRef, Release, the deleting
// destructor, QueryInterface (adds a reference), QueryInterfaceNoAddRef.
class OlmUnknown {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual ~OlmUnknown() = default;
  virtual Result QueryInterface(const InterfaceID& iid, void** out) = 0;
  virtual Result QueryInterfaceNoAddRef(const InterfaceID& iid, void** out) = 0;

  static const InterfaceID& IID();
};

// Raised when an empty InterfaceRef is used.
class NullInterfaceException : public std::runtime_error {
 public:
  NullInterfaceException() : std::runtime_error("Olm::NullInterfaceException: empty interface reference") {}
};

// Raised by a class factory's create function that cannot make its object.
class InterfaceNotFoundException : public std::runtime_error {
 public:
  explicit InterfaceNotFoundException(const char* text = "The requested interface was not found.")
      : std::runtime_error(text) {}
};

// Smart pointer holding one reference to a component interface. T must have a
// static IID().
template <class T>
class InterfaceRef {
 public:
  InterfaceRef() = default;
  // Takes a new reference.
  explicit InterfaceRef(T* p) : mPtr(p) {
    if (mPtr) mPtr->AddRef();
  }
  InterfaceRef(const InterfaceRef& o) : InterfaceRef(o.mPtr) {}
  InterfaceRef(InterfaceRef&& o) noexcept : mPtr(std::exchange(o.mPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  InterfaceRef(const InterfaceRef<U>& o) : InterfaceRef(static_cast<T*>(o.Get())) {}
  ~InterfaceRef() { Reset(); }
  InterfaceRef& operator=(InterfaceRef o) noexcept {
    std::swap(mPtr, o.mPtr);
    return *this;
  }

  // Adopts a reference the caller already owns.
  static InterfaceRef Attach(T* p) {
    InterfaceRef r;
    r.mPtr = p;
    return r;
  }
  // Queries any component for T; empty when it has no such interface.
  template <class U>
  static InterfaceRef QueryFrom(U* from) {
    InterfaceRef r;
    if (from) {
      void* out = nullptr;
      if (from->QueryInterface(T::IID(), &out) == kSuccess && out) r.mPtr = static_cast<T*>(out);
    }
    return r;
  }
  template <class U>
  static InterfaceRef QueryFrom(const InterfaceRef<U>& from) {
    return QueryFrom(from.Get());
  }

  T* operator->() const {
    if (!mPtr) throw NullInterfaceException();
    return mPtr;
  }
  T& operator*() const {
    if (!mPtr) throw NullInterfaceException();
    return *mPtr;
  }
  T* Get() const { return mPtr; }
  T* Detach() { return std::exchange(mPtr, nullptr); }
  void Reset() {
    if (T* p = std::exchange(mPtr, nullptr)) p->Release();
  }
  explicit operator bool() const { return mPtr != nullptr; }
  bool IsEmpty() const { return mPtr == nullptr; }
  friend bool operator==(const InterfaceRef& a, const InterfaceRef& b) { return a.mPtr == b.mPtr; }

 private:
  T* mPtr = nullptr;
};

// The count block behind an object's strong and weak references.
class ReferenceBroker {
 public:
  std::atomic<int32_t> mStrong{1};
  std::atomic<OlmUnknown*> mObject{nullptr};

  // Adds a strong reference unless the object is already dying.
  bool TryAddStrong() {
    int32_t c = mStrong.load();
    while (c > 0) {
      if (mStrong.compare_exchange_weak(c, c + 1)) return true;
    }
    return false;
  }
};

// A weak reference: keeps the object alive no longer than its owners do.
class WeakReference {
 public:
  WeakReference() = default;
  explicit WeakReference(std::shared_ptr<ReferenceBroker> b) : mBroker(std::move(b)) {}
  // A strong reference, or empty when the object is gone.
  InterfaceRef<OlmUnknown> Resolve() const {
    if (!mBroker || !mBroker->TryAddStrong()) return {};
    OlmUnknown* o = mBroker->mObject.load();
    if (!o) {
      mBroker->mStrong.fetch_sub(1);
      return {};
    }
    return InterfaceRef<OlmUnknown>::Attach(o);
  }
  // Resolves and queries for T.
  template <class T>
  InterfaceRef<T> ResolveAs() const {
    auto u = Resolve();
    return InterfaceRef<T>::QueryFrom(u.Get());
  }
  bool IsEmpty() const { return !mBroker; }
  bool IsExpired() const { return !mBroker || mBroker->mStrong.load() <= 0; }
  friend bool operator==(const WeakReference& a, const WeakReference& b) {
    return a.mBroker == b.mBroker;
  }

 private:
  std::shared_ptr<ReferenceBroker> mBroker;
};

class IWeakReferenceCapable : public OlmUnknown {
 public:
  virtual WeakReference GetWeakReference() = 0;
  static const InterfaceID& IID();
};

// Reference count of an object, shared with its weak references. An object
// starts with one reference, which its creator hands out.
class ReferenceCount {
 public:
  ReferenceCount() : mBroker(std::make_shared<ReferenceBroker>()) {}
  void SetObject(OlmUnknown* self) { mBroker->mObject.store(self); }
  int32_t AddRef() { return mBroker->mStrong.fetch_add(1) + 1; }
  // Returns the new count; 0 means the caller deletes the object. The count is
  // parked far below zero so a racing weak resolve cannot revive it.
  int32_t Release() {
    int32_t n = mBroker->mStrong.fetch_sub(1) - 1;
    if (n == 0) {
      int32_t zero = 0;
      if (mBroker->mStrong.compare_exchange_strong(zero, -10000)) {
        mBroker->mObject.store(nullptr);
        return 0;
      }
      return 1;
    }
    return n;
  }
  WeakReference GetWeakReference() const { return WeakReference(mBroker); }
  int32_t Count() const { return mBroker->mStrong.load(); }

 private:
  std::shared_ptr<ReferenceBroker> mBroker;
};

}  // namespace Olm

// Implements AddRef, Release and QueryInterface over QueryInterfaceNoAddRef
// for a class that holds "Olm::ReferenceCount mOlmRefs;".
#define OLM_IMPLEMENT_REFCOUNT()                                                    \
  int32_t AddRef() override { return mOlmRefs.AddRef(); }                           \
  int32_t Release() override {                                                      \
    int32_t n_ = mOlmRefs.Release();                                                \
    if (n_ == 0) delete this;                                                       \
    return n_;                                                                      \
  }                                                                                 \
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {    \
    Olm::Result r_ = QueryInterfaceNoAddRef(iid, out);                              \
    if (r_ == Olm::kSuccess) AddRef();                                              \
    return r_;                                                                      \
  }
