#pragma once
// Control surface of the fake NVIDIA driver libraries the tests build
// (libcuda.so.1 and libnvidia-encode.so.1). Both libraries share one state,
// which lives in libcuda.so.1; libnvidia-encode.so.1 links against it.
// Tests resolve "FakeNvidiaControl" by name (dlsym on a dlopen of
// "libcuda.so.1") and work through the returned table.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_NVIDIA_MAX_DEVICES 16
#define FAKE_NVIDIA_MAX_CAPS 64  /* indexed by NV_ENC_CAPS id */

typedef struct FakeNvidiaDevice {
  int32_t capValue[FAKE_NVIDIA_MAX_CAPS];   /* value nvEncGetEncodeCaps reports */
  int32_t capStatus[FAKE_NVIDIA_MAX_CAPS];  /* status it answers (0, or 12 unsupported) */
  int32_t ctxCreateStatus;                  /* non-zero: cuCtxCreate on this device fails */
  int32_t openSessionStatus;                /* non-zero: opening an encode session on its context fails */
} FakeNvidiaDevice;

typedef struct FakeNvidiaScript {
  int32_t cuInitStatus;          /* what cuInit answers */
  int32_t driverVersion;         /* what cuDriverGetVersion reports */
  int32_t deviceCount;           /* what cuDeviceGetCount reports */
  int32_t deviceCountStatus;     /* non-zero: cuDeviceGetCount fails */
  FakeNvidiaDevice devices[FAKE_NVIDIA_MAX_DEVICES];
  int32_t refuseLegacyPreset;    /* non-zero: nvEncGetEncodePresetConfig refuses every preset */
  int32_t holdBack;              /* pictures at the start of a sequence answered with status 17 */
  uint32_t outputSizePerPicture; /* non-zero: each picture's output is padded to this size */
  /* The n-th call (1-based, counted from the last reset) of the named
     function answers failStatus; empty name: nothing fails. */
  char failFunction[64];
  int32_t failOnCall;
  int32_t failStatus;
  /* non-zero: as the real driver, cuCtxCreate makes the new context current
     on the calling thread (a push) and cuCtxDestroy pops a context that is
     current there (a pop) */
  int32_t ctxCreateMakesCurrent;
  /* non-zero: a failing nvEncOpenEncodeSessionEx still hands out a session
     handle, which the caller must destroy */
  int32_t openFailureLeavesSession;
} FakeNvidiaScript;

typedef struct FakeNvidiaReconfiguration {
  uint32_t encodeWidth, encodeHeight;
  uint32_t darWidth, darHeight;
  uint32_t averageBitRate, maxBitRate;
  uint32_t frameRateNum, frameRateDen;
  uint32_t resetEncoder, forceIDR;
} FakeNvidiaReconfiguration;

typedef struct FakeNvidiaCounters {
  int32_t contextsAlive;
  int32_t modulesAlive;
  int32_t pushes, pops;            /* cuCtxPushCurrent / cuCtxPopCurrent calls */
  int32_t currentDepth;            /* context stack depth of the calling thread is per thread; this is the sum */
  int32_t deviceAllocationsAlive;  /* cuMemAllocPitch / cuMemAlloc minus cuMemFree */
  int32_t hostAllocationsAlive;    /* cuMemAllocHost minus cuMemFreeHost */
  int32_t sessionsOpen;            /* open encode sessions */
  int32_t resourcesRegistered;     /* nvEncRegisterResource minus nvEncUnregisterResource */
  int32_t bitstreamBuffersAlive;
  int32_t maps, unmaps;            /* nvEncMapInputResource / nvEncUnmapInputResource */
  int32_t locks, unlocks;          /* nvEncLockBitstream / nvEncUnlockBitstream */
  int32_t picturesEncoded;         /* non end-of-stream pictures accepted */
  int32_t endOfStreamPictures;
  int32_t initializeCalls;         /* nvEncInitializeEncoder */
  int32_t presetQueries;           /* nvEncGetEncodePresetConfig */
  int32_t presetExQueries;         /* nvEncGetEncodePresetConfigEx */
  int32_t reconfigurations;        /* nvEncReconfigureEncoder calls */
  FakeNvidiaReconfiguration lastReconfiguration;
  int32_t badVersions;             /* records whose version word is not the 11.1 *_VER value */
  char lastBadVersionRecord[64];   /* the record type's name */
  int32_t librariesLoaded;         /* 1 while libnvidia-encode.so.1 is mapped (constructor/destructor) */
  int32_t sizeChanges;             /* reconfigurations that changed a session's encode size */
} FakeNvidiaCounters;

typedef struct FakeNvidiaControlTable {
  /* Back to the defaults: one device with every capability the service
     needs (caps 0 = 4, 2 = 0x3f, 16 = 4096, 17 = 4096, 19 = 1, 20 = 1,
     status 0), driver version 11010, cuInit 0, nothing failing, no hold-back,
     natural output size; counters zeroed (alive counts too: call it only when
     nothing is alive). */
  void (*Reset)(void);
  FakeNvidiaScript* (*Script)(void);
  const FakeNvidiaCounters* (*Counters)(void);
  /* How many times the named function was called since the last reset. */
  int32_t (*Calls)(const char* name);
} FakeNvidiaControlTable;

/* Exported by libcuda.so.1. */
const FakeNvidiaControlTable* FakeNvidiaControl(void);

#ifdef __cplusplus
}
#endif
