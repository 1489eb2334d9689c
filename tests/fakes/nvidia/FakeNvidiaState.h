#pragma once
// What the fake encoder library shares with the fake driver library, which
// owns the one state of both. Not part of the control surface.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "FakeNvidia.h"

#define FAKE_NVIDIA_SHARED __attribute__((visibility("default")))

namespace fakenvidia {

struct Shared {
  std::mutex mutex;  // guards script, counters and the call tallies
  FakeNvidiaScript script;
  FakeNvidiaCounters counters;
};

FAKE_NVIDIA_SHARED Shared& State();

// Counts a call of the named function (a "_v2"/"_v3" suffix counts under the
// plain name) and answers the scripted failure status when this call is the
// one to fail, else 0.
FAKE_NVIDIA_SHARED int32_t Enter(const char* name);

// False (and counted) when a record's version word is not the expected one.
FAKE_NVIDIA_SHARED bool CheckVersion(uint32_t got, uint32_t want, const char* record);

// The device ordinal a live context was created on, or -1.
FAKE_NVIDIA_SHARED int DeviceOfContext(const void* context);

// Size of the live device allocation starting at address, or 0.
FAKE_NVIDIA_SHARED size_t DeviceAllocationSize(uintptr_t address);

}  // namespace fakenvidia
