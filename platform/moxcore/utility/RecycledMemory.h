#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace moxcore::utility {

// A byte buffer held by shared pointers. Either it owns its bytes, or it views a
// stretch of another owner's vector and keeps that owner alive.
class RecycledMemory {
 public:
  using Ptr = std::shared_ptr<RecycledMemory>;

  static Ptr Create(size_t size) { return Ptr(new RecycledMemory(size)); }
  // Bytes left as the allocator gives them, for a buffer that is filled at
  // once (a file read): zeroing it first would cost as much as half the read.
  static Ptr CreateUninitialized(size_t size) { return Ptr(NewUninitialized(size)); }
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
  size_t Capacity() const { return mAlias ? mSize : mRaw ? mRawSize : mOwned.size(); }

 private:
  friend class RecycledMemoryPool;
  explicit RecycledMemory(size_t size) : mOwned(size), mData(mOwned.data()), mSize(size) {}
  static RecycledMemory* NewUninitialized(size_t size) {
    auto* m = new RecycledMemory(0);
    m->mRaw.reset(new uint8_t[size ? size : 1]);
    m->mRawSize = size;
    m->mData = m->mRaw.get();
    m->mSize = size;
    return m;
  }

  std::vector<uint8_t> mOwned;
  std::unique_ptr<uint8_t[]> mRaw;
  size_t mRawSize = 0;
  std::shared_ptr<const std::vector<uint8_t>> mAlias;
  uint8_t* mData = nullptr;
  size_t mSize = 0;
};

// Uninitialized buffers that come back here when their last owner lets go, so
// that a stream handing out chunk after chunk reuses memory that is already
// mapped instead of having the system map and clear fresh pages for each. A
// buffer returns from its last owner's release, so whoever gets it next sees
// every access the previous holders made as done.
class RecycledMemoryPool : public std::enable_shared_from_this<RecycledMemoryPool> {
 public:
  // Keeps at most keep idle buffers; more are freed as they come back.
  static std::shared_ptr<RecycledMemoryPool> Create(size_t keep) {
    return std::shared_ptr<RecycledMemoryPool>(new RecycledMemoryPool(keep));
  }
  // size bytes, uninitialized or holding what an earlier holder left there.
  RecycledMemory::Ptr Get(size_t size) {
    std::unique_ptr<RecycledMemory> memory;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      while (!mIdle.empty() && !memory) {
        memory = std::move(mIdle.back());
        mIdle.pop_back();
        if (memory->mRawSize < size) memory.reset();
      }
    }
    if (memory)
      memory->mSize = size;
    else
      memory.reset(RecycledMemory::NewUninitialized(size));
    std::weak_ptr<RecycledMemoryPool> pool = weak_from_this();
    return RecycledMemory::Ptr(memory.release(), [pool](RecycledMemory* m) {
      if (auto p = pool.lock())
        p->Return(std::unique_ptr<RecycledMemory>(m));
      else
        delete m;
    });
  }

 private:
  explicit RecycledMemoryPool(size_t keep) : mKeep(keep) {}
  void Return(std::unique_ptr<RecycledMemory> memory) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mIdle.size() < mKeep) mIdle.push_back(std::move(memory));
  }

  std::mutex mMutex;
  std::vector<std::unique_ptr<RecycledMemory>> mIdle;
  const size_t mKeep;
};

}  // namespace moxcore::utility
