#pragma once
#include <atomic>
#include <cstdint>

#include "codec/ZelCodec.h"

namespace ZelCodec {

namespace detail {
void NoteCodecDestroyed();
}

// Reference counting and QueryInterface shared by the codec classes. The
// count starts at 0; the factory takes and drops the creation reference.
template <class Interface>
class CodecObject : public Interface {
 public:
  int32_t AddRef() override { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    int32_t n = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  Olm::Result QueryInterface(const Olm::InterfaceID& iid, void** out) override {
    Olm::Result r = QueryInterfaceNoAddRef(iid, out);
    if (r == Olm::kSuccess) static_cast<Olm::OlmUnknown*>(*out)->AddRef();
    return r;
  }
  // The interface id or the class GUID, then the base id; nothing else.
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (!out) return Olm::kResultNoInterface;
    if (iid == Interface::IID() || iid == mClassID || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<Interface*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    return Olm::kResultNoInterface;
  }

  // A further reference to this object.
  virtual Olm::InterfaceRef<Interface> GetInterfaceRef() {
    return Olm::InterfaceRef<Interface>(static_cast<Interface*>(this));
  }

  int32_t GetReferenceCount() const { return mRefCount.load(); }

 protected:
  explicit CodecObject(const Olm::ClassID& classID) : mClassID(classID) {}
  ~CodecObject() override { detail::NoteCodecDestroyed(); }

 private:
  std::atomic<int32_t> mRefCount{0};
  const Olm::ClassID& mClassID;
};

// The factory discipline: construct, AddRef, query for the interface, drop the
// creation reference. A failed allocation gives an empty reference.
template <class Interface, class T>
Olm::InterfaceRef<Interface> MakeCodecObject(T* object) {
  if (!object) return {};
  object->AddRef();
  void* out = nullptr;
  Olm::InterfaceRef<Interface> ref;
  if (object->QueryInterface(Interface::IID(), &out) == Olm::kSuccess)
    ref = Olm::InterfaceRef<Interface>::Attach(static_cast<Interface*>(out));
  object->Release();
  return ref;
}

}  // namespace ZelCodec
