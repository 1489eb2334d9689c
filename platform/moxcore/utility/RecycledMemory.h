#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace moxcore::utility {

// A byte buffer held by shared pointers. Either it owns its bytes, or it views a
// stretch of another owner's vector and keeps that owner alive.
class RecycledMemory {
 public:
  using Ptr = std::shared_ptr<RecycledMemory>;

  static Ptr Create(size_t size) { return Ptr(new RecycledMemory(size)); }
  static Ptr CreateCopy(const void* data, size_t size) {
    Ptr p = Create(size);
    if (size) std::memcpy(p->GetData(), data, size);
    return p;
  }
  static Ptr CreateFromVector(std::vector<uint8_t>&& bytes) {
    Ptr p(new RecycledMemory(0));
    p->mOwned = std::move(bytes);
    p->mData = p->mOwned.data();
    p->mSize = p->mOwned.size();
    return p;
  }
  // Views [data, data + size) inside *owner without copying.
  static Ptr CreateAliasing(std::shared_ptr<const std::vector<uint8_t>> owner, const uint8_t* data,
                            size_t size) {
    Ptr p(new RecycledMemory(0));
    p->mAlias = std::move(owner);
    p->mData = const_cast<uint8_t*>(data);
    p->mSize = size;
    return p;
  }

  uint8_t* GetData() { return mData; }
  const uint8_t* GetData() const { return mData; }
  size_t GetSize() const { return mSize; }
  // Shrinks the visible size (never grows past what is held).
  void SetSize(size_t size) {
    if (size <= Capacity()) mSize = size;
  }
  size_t Capacity() const { return mAlias ? mSize : mOwned.size(); }

 private:
  explicit RecycledMemory(size_t size) : mOwned(size), mData(mOwned.data()), mSize(size) {}

  std::vector<uint8_t> mOwned;
  std::shared_ptr<const std::vector<uint8_t>> mAlias;
  uint8_t* mData = nullptr;
  size_t mSize = 0;
};

}  // namespace moxcore::utility
