/*
 * Checks the object model: counted references, weak references, interface queries and creation by
 * class ID. Thing is a small object with two interfaces whose destructor counts up a global, so a
 * test can see when the last reference goes. References are taken over with Attach or gained with
 * QueryFrom, and each holder must let go before the object dies.
 */
#include <gtest/gtest.h>

#include <string>

#include "olm/ClassFactory.h"
#include "olm/OlmUnknown.h"

namespace {
class ITestThing : public Olm::OlmUnknown {
 public:
  static const Olm::InterfaceID& IID() {
    static const Olm::InterfaceID id("11111111-2222-3333-4444-555555555555");
    return id;
  }
  virtual int Value() = 0;
};

int gDestroyed = 0;

class Thing : public ITestThing, public Olm::IWeakReferenceCapable {
 public:
  // Thing has two interface bases, so the cast picks the one that stands for the object.
  // QueryInterfaceNoAddRef gives out the same pointer for the basic interface.
  Thing() { mOlmRefs.SetObject(static_cast<ITestThing*>(this)); }
  ~Thing() override { ++gDestroyed; }
  OLM_IMPLEMENT_REFCOUNT()
  Olm::Result QueryInterfaceNoAddRef(const Olm::InterfaceID& iid, void** out) override {
    if (iid == ITestThing::IID() || iid == Olm::OlmUnknown::IID()) {
      *out = static_cast<ITestThing*>(this);
      return Olm::kSuccess;
    }
    if (iid == Olm::IWeakReferenceCapable::IID()) {
      *out = static_cast<Olm::IWeakReferenceCapable*>(this);
      return Olm::kSuccess;
    }
    *out = nullptr;
    // The output is nulled as well, so a caller that ignores the result does not keep an old
    // pointer.
    return Olm::kResultNoInterface;
  }
  Olm::WeakReference GetWeakReference() override { return mOlmRefs.GetWeakReference(); }
  int Value() override { return 42; }

 private:
  Olm::ReferenceCount mOlmRefs;
};
}  // namespace

TEST(Olm, WeakReferenceResolvesToNothingAfterLastRelease) {
  // The counter is shared by all tests in this process, so it starts afresh here.
  gDestroyed = 0;
  auto ref = Olm::InterfaceRef<ITestThing>::Attach(new Thing);
  auto weakCapable = Olm::InterfaceRef<Olm::IWeakReferenceCapable>::QueryFrom(ref);
  ASSERT_TRUE(weakCapable);
  Olm::WeakReference weak = weakCapable->GetWeakReference();
  // This is a strong reference too. Left in place, it would keep the object alive past the reset
  // of ref below.
  weakCapable.Reset();
  {
    // Resolving gives a strong reference, which the inner block ends before the last release is
    // tested.
    auto strong = weak.ResolveAs<ITestThing>();
    ASSERT_TRUE(strong);
    EXPECT_EQ(strong->Value(), 42);
  }
  ref.Reset();
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_FALSE(weak.Resolve());
  EXPECT_TRUE(weak.IsExpired());
}

TEST(Olm, EmptyReferenceRaisesNullInterface) {
  Olm::InterfaceRef<ITestThing> empty;
  // The arrow operator itself throws, so Value is never called on a null pointer.
  EXPECT_THROW(empty->Value(), Olm::NullInterfaceException);
  auto none = Olm::InterfaceRef<ITestThing>::QueryFrom(static_cast<ITestThing*>(nullptr));
  EXPECT_FALSE(none);
}

TEST(Olm, ClassFactoryCreatesRegisteredClasses) {
  Olm::ClassID id("AAAAAAAA-0000-0000-0000-000000000001");
  // An ID nobody has registered gives an empty reference, not an exception.
  EXPECT_FALSE(Olm::CreateClassInstanceRef(id));
  Olm::ClassFactory::RegisterOlmClass(id, "kTest", "Thing", [] {
    auto t = Olm::InterfaceRef<ITestThing>::Attach(new Thing);
    // The returned reference keeps the object alive when the local one ends with the lambda.
    return Olm::InterfaceRef<Olm::OlmUnknown>::QueryFrom(t);
  });
  auto made = Olm::CreateClassInstanceRef(id);
  ASSERT_TRUE(made);
  EXPECT_EQ(Olm::InterfaceRef<ITestThing>::QueryFrom(made)->Value(), 42);
  // The registry outlives this test, so the entry is taken out again.
  Olm::ClassFactory::UnregisterOlmClass(id);
}
