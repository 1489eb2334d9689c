// A resume record's file bytes: read, and what reads writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/ResumeRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ZelMedia::internal;
  auto record = ParseResumeRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  if (record->size % 1024 != 0) std::abort();
  auto again = ParseResumeRecord(WriteResumeRecordText(*record));
  if (!again || again->dest != record->dest || again->size != record->size) std::abort();
  for (int i = 0; i < 4; ++i)
    if (again->hash.w[i] != record->hash.w[i]) std::abort();
  return 0;
}
