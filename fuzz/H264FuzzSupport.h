#pragma once
// Shared by the H.264 decode targets: the decoder loaded once, on one thread,
// which keeps runs reproducible and memory small; payloads end at an
// unreadable page: libavcodec is not instrumented, and a read past the end
// must fault at once.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "../tests/support/GuardedBytes.h"
#include "codec/h264/MainConceptH264Codec.h"
#include "olm/DirectoryRegistry.h"

inline bool InitH264Decoder() {
  if (MainConceptH264Codec::Codec::LoadDecoder() != 0) return false;
  std::string path =
      Olm::DirectoryRegistry::FindDirectory("application").string() + "/libmc_dec_avc.so";
  if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (auto set = reinterpret_cast<void (*)(int32_t)>(::dlsym(h, "mcDecoderSetDefaultThreads")))
      set(1);
    ::dlclose(h);
  }
  return true;
}
