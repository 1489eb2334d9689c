#include <gtest/gtest.h>

#include <thread>

#include "moxcore/utility/RecycledMemory.h"

namespace {

using moxcore::utility::RecycledMemory;
using moxcore::utility::RecycledMemoryPool;

TEST(RecycledMemoryPoolTest, ABufferComesBackOnlyWhenItsLastOwnerLetsGo) {
  auto pool = RecycledMemoryPool::Create(2);
  auto a = pool->Get(1000);
  ASSERT_EQ(a->GetSize(), 1000u);
  uint8_t* aData = a->GetData();
  auto held = a;  // a second owner, as a sink queueing the chunk would be
  a.reset();
  auto b = pool->Get(1000);
  EXPECT_NE(b->GetData(), aData) << "handed out while still held";
  held.reset();
  auto c = pool->Get(600);
  EXPECT_EQ(c->GetData(), aData);
  EXPECT_EQ(c->GetSize(), 600u);
  c->SetSize(1000);
  EXPECT_EQ(c->GetSize(), 1000u) << "the whole allocation stays usable";
  c.reset();
  // Too small for the request: not reused.
  auto d = pool->Get(5000);
  EXPECT_NE(d->GetData(), aData);
}

TEST(RecycledMemoryPoolTest, KeepsAtMostItsLimitAndOutlivesNothing) {
  auto pool = RecycledMemoryPool::Create(1);
  auto a = pool->Get(64), b = pool->Get(64);
  uint8_t* aData = a->GetData();
  a.reset();
  b.reset();  // beyond the limit: freed
  auto c = pool->Get(64), d = pool->Get(64);
  EXPECT_EQ(c->GetData(), aData);
  EXPECT_NE(d->GetData(), aData);
  // Buffers may outlive their pool, released from another thread.
  pool.reset();
  std::thread([c = std::move(c)]() mutable {
    c->GetData()[0] = 1;
    c.reset();
  }).join();
  d.reset();
}

}  // namespace
