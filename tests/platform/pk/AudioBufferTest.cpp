#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pk/AudioBuffer.h"
#include "pk/AudioWaveformBuffer.h"

namespace {

// Sample n of channel c holds c * 1000 + n, so a misplaced copy shows.
void Fill(Pk::AudioBuffer& b) {
  for (uint32_t c = 0; c < b.GetNumChannels(); ++c)
    for (uint32_t n = 0; n < b.GetNumSamples(); ++n) b.GetChannel(c)[n] = float(c * 1000 + n);
}

TEST(PkAudioBuffer, InitSizesEveryChannelAndZeroesWhenAsked) {
  Pk::AudioBuffer zeroing(16, true);
  zeroing.Init(2, 8);
  Fill(zeroing);
  zeroing.Init(3, 12);  // grows and reuses: nothing from the first use may show
  ASSERT_EQ(zeroing.GetNumChannels(), 3u);
  ASSERT_EQ(zeroing.GetNumSamples(), 12u);
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(zeroing.GetChannelPointers()[c], zeroing.GetChannel(c));
    for (uint32_t n = 0; n < 12; ++n) EXPECT_EQ(zeroing.GetChannel(c)[n], 0.0f);
  }
  EXPECT_EQ(zeroing.GetChannel(3), nullptr);
}

TEST(PkAudioBuffer, NotificationIsTheThirdVirtualMethodAndCounts) {
  // A host reaches it by its slot. In the platform's ABI a pointer to a
  // virtual member holds 1 + the slot's byte offset in the table.
  struct MemberPointer {
    uintptr_t ptr;
    ptrdiff_t adj;
  };
  auto method = &Pk::AudioBuffer::NotifySamplesWritten;
  static_assert(sizeof(method) == sizeof(MemberPointer));
  MemberPointer raw;
  std::memcpy(&raw, &method, sizeof raw);
  EXPECT_EQ(raw.ptr, 1 + 2 * sizeof(void*));

  Pk::AudioBuffer b(4, true);
  EXPECT_EQ(b.GetNotificationCount(), 0u);
  b.NotifySamplesWritten();
  b.NotifySamplesWritten();
  EXPECT_EQ(b.GetNotificationCount(), 2u);
}

// A straddling read: the tail of one block, then the head of the next, into a
// target that walks forward, then the rest zeroed.
TEST(PkAudioSubBuffer, CopiesAcrossBuffersAndZeroesTheRest) {
  Pk::AudioBuffer first(8, true), second(8, true), out(10, true);
  first.Init(2, 8);
  second.Init(2, 8);
  Fill(first);
  Fill(second);
  for (uint32_t n = 0; n < 8; ++n) second.GetChannel(1)[n] += 0.5f;
  out.Init(2, 10);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t n = 0; n < 10; ++n) out.GetChannel(c)[n] = -1.0f;

  Pk::AudioSubBuffer target, source;
  target.Init(2);
  source.Init(2);
  target.Assign(out, 0);
  source.Assign(first, 5);
  EXPECT_EQ(target.CopyFrom(source, 3), 3u);
  target.ShiftOffset(3);
  source.Assign(second, 0);
  EXPECT_EQ(target.CopyFrom(source, 4), 4u);
  target.ShiftOffset(4);
  target.Zero();

  const float want0[10] = {5, 6, 7, 0, 1, 2, 3, 0, 0, 0};
  const float want1[10] = {1005, 1006, 1007, 1000.5, 1001.5, 1002.5, 1003.5, 0, 0, 0};
  for (uint32_t n = 0; n < 10; ++n) {
    EXPECT_EQ(out.GetChannel(0)[n], want0[n]) << n;
    EXPECT_EQ(out.GetChannel(1)[n], want1[n]) << n;
  }
}

// Whatever is asked, a view stays inside what it looks at: counts past the
// end are cut, channels past either count are left alone.
TEST(PkAudioSubBuffer, NeverReachesOutsideItsBuffer) {
  struct Case {
    const char* name;
    uint32_t sourceSamples, sourceOffset, targetChannels, n;
    uint32_t wantCopied;
  };
  const Case cases[] = {
      {"more than the source holds", 8, 6, 2, 100, 2},
      {"offset at the end", 8, 8, 2, 5, 0},
      {"offset past the end", 8, 20, 2, 5, 0},
      {"more than the target holds", 64, 0, 2, 64, 6},
      {"a short block", 3, 0, 2, 6, 3},
      {"target wider than the source", 8, 0, 4, 4, 4},
  };
  for (const Case& k : cases) {
    Pk::AudioBuffer src(0, true), dst(0, true);
    src.Init(2, k.sourceSamples);
    Fill(src);
    dst.Init(k.targetChannels, 6);
    Pk::AudioSubBuffer s, t;
    s.Init(8);
    s.Assign(src, k.sourceOffset);
    t.Init(k.targetChannels);
    t.Assign(dst, 0);
    EXPECT_EQ(t.CopyFrom(s, k.n), k.wantCopied) << k.name;
    for (uint32_t c = 2; c < k.targetChannels; ++c)
      for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(dst.GetChannel(c)[n], 0.0f) << k.name;
  }

  Pk::AudioBuffer b(0, false);
  b.Init(1, 4);
  Pk::AudioSubBuffer v;
  v.Init(1);
  EXPECT_EQ(v.GetNumSamples(), 0u);  // not assigned yet
  v.Assign(b, 1);
  v.ShiftOffset(100);
  EXPECT_EQ(v.GetOffset(), 4u);
  EXPECT_EQ(v.GetNumSamples(), 0u);
  EXPECT_EQ(v.GetChannel(0), nullptr);
  v.Zero();      // nothing left to zero, nothing touched
  b.Init(1, 2);  // the buffer shrank under the view
  v.Assign(b, 1);
  EXPECT_EQ(v.GetNumSamples(), 1u);
}

TEST(PkAudioWaveformBuffer, ResizesToZeroedChannelsAndRefusesWhatCannotBeHeld) {
  auto w = Pk::AudioWaveformQueue::CreateAudioWaveformBuffer();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->GetNumChannels(), 0u);
  ASSERT_EQ(w->Resize(2, 256), Olm::kSuccess);
  w->GetChannel(1)[255] = 7;
  ASSERT_EQ(w->Resize(2, 256), Olm::kSuccess);
  EXPECT_EQ(w->GetChannel(1)[255], 0u);
  EXPECT_EQ(w->GetNumEntries(), 256u);
  EXPECT_EQ(w->GetChannel(2), nullptr);

  EXPECT_EQ(w->Resize(2, uint64_t(1) << 62), Olm::kResultOutOfMemory);
  EXPECT_EQ(w->GetNumChannels(), 0u);
  EXPECT_EQ(w->GetNumEntries(), 0u);

  auto again = Olm::InterfaceRef<Pk::IAudioWaveformBuffer>::QueryFrom(w);
  EXPECT_EQ(again.Get(), w.Get());
}

}  // namespace
