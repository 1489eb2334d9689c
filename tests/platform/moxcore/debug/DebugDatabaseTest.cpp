/*
 * Checks on the shared instance that a lookup returns the caller's default until a key is set, and
 * again after its removal.
 */
#include <gtest/gtest.h>

#include "moxcore/debug/DebugDatabase.h"

TEST(DebugDatabase, DefaultsAndChangeCount) {
  auto* db = moxcore::debug::DebugDatabase::Instance();
  uint32_t before = db->GetChangeCount();
  EXPECT_EQ(db->GetEntry("Test.Unset.Key", "4"), "4");
  db->SetEntry("Test.Key", "7");
  EXPECT_EQ(db->GetEntry("Test.Key", "4"), "7");
  EXPECT_NE(db->GetChangeCount(), before);
  db->RemoveEntry("Test.Key");
  EXPECT_EQ(db->GetEntry("Test.Key", "4"), "4");
}
