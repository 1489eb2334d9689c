/*
 * Backs a McStream record with one caller-owned memory buffer, for writing or for reading. Open
 * fills the record's function slots and attaches a MemState; data then moves through Request
 * followed by Confirm, or through CopyBytes, which does both. AuxInfo answers position queries and
 * queues patches and a relocation, which Done applies after the main data has been written.
 * Destroy runs Done first, so the caller's buffer has to outlive the record.
 */
#include "codec/h264/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace MainConceptH264Codec {

namespace {

constexpr uint64_t kRelocationPiece = 1048576;

struct Patch {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// Between calls position <= written <= capacity holds. written is a high-water mark and stays put
// when a patch moves position back. Once set, overflowed is not cleared.
struct MemState {
  uint8_t* buffer = nullptr;
  uint32_t position = 0;
  uint32_t written = 0;
  uint32_t capacity = 0;
  bool readOnly = false;
  bool overflowed = false;
  std::vector<Patch> patches;
  bool hasRelocation = false;
  McRelocation relocation{};
};

MemState* State(McStream* s) { return static_cast<MemState*>(s->state); }

// Counts from the high-water mark, not from position. A read stream starts with written equal to
// capacity and so reports no free space.
uint32_t FreeSpace(McStream* s) {
  MemState* st = State(s);
  return st->capacity - st->written;
}

// Hands out a pointer at position without moving it; the caller uses up to n bytes there and then
// calls Confirm to advance. On a read stream the pointer leads to the next unread bytes.
uint8_t* Request(McStream* s, uint32_t n) {
  MemState* st = State(s);
  if (st->overflowed) return nullptr;
  if (static_cast<uint64_t>(st->position) + n > st->capacity) return nullptr;
  return st->buffer + st->position;
}

uint32_t Confirm(McStream* s, uint32_t n) {
  MemState* st = State(s);
  // The sum is taken in 64 bits: at position 10, n = 0xFFFFFFFA would wrap to 4 in 32 bits and
  // pass the test.
  if (static_cast<uint64_t>(st->position) + n > st->capacity) {
    st->overflowed = true;
    return 0;
  }
  st->position += n;
  st->written = std::max(st->written, st->position);
  return n;
}

// Copies the whole run or nothing. A read-only stream, a run that does not fit, or a null source
// with a nonzero length sets overflowed, after which Request answers null.
uint32_t CopyBytes(McStream* s, const uint8_t* p, uint32_t n) {
  MemState* st = State(s);
  uint8_t* dst = st->readOnly ? nullptr : Request(s, n);
  if (dst == nullptr || (p == nullptr && n != 0)) {
    st->overflowed = true;
    return 0;
  }
  if (n) std::memcpy(dst, p, n);
  return Confirm(s, n);
}

// The caller's size picks the width, 4 or 8 bytes; another size leaves info untouched.
void StoreCount(void* info, uint32_t size, uint64_t value) {
  if (info == nullptr) return;
  if (size == 4) {
    uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(info, &v, 4);
  } else if (size == 8) {
    std::memcpy(info, &value, 8);
  }
}

uint32_t AuxInfo(McStream* s, uint32_t /*offset*/, uint32_t id, void* info, uint32_t size) {
  MemState* st = State(s);
  switch (id) {
    case kMcAuxPatch: {
      if (size != sizeof(McPatch) || info == nullptr || st->readOnly) break;
      McPatch p;
      std::memcpy(&p, info, sizeof p);
      // Nothing longer than the buffer can land in it.
      if (p.length > st->capacity || (p.bytes == nullptr && p.length != 0)) break;
      // The bytes are copied because the patch is applied later, in Done, when the sender's memory
      // may be gone.
      Patch copy;
      copy.offset = p.offset;
      copy.bytes.assign(p.bytes, p.bytes + p.length);
      st->patches.push_back(std::move(copy));
      break;
    }
    case kMcAuxRelocate:
      if (info == nullptr || size < sizeof(McRelocation) || st->readOnly) break;
      // One relocation is held at a time; a second request replaces the first.
      std::memcpy(&st->relocation, info, sizeof(McRelocation));
      st->hasRelocation = true;
      break;
    case kMcAuxPosition:
      StoreCount(info, size, st->position);
      break;
    case kMcAuxWritten:
      StoreCount(info, size, st->written);
      break;
    default:
      break;
  }
  return 0;
}

// Comparing n with the room left after pos avoids forming pos + n, which could wrap for 64-bit
// values.
bool InBuffer(const MemState* st, uint64_t pos, uint64_t n) {
  return pos <= st->capacity && n <= st->capacity - pos;
}

bool ReadAt(MemState* st, uint64_t pos, uint8_t* out, uint64_t n) {
  if (!InBuffer(st, pos, n)) return false;
  std::memcpy(out, st->buffer + pos, n);
  return true;
}

bool WriteAt(MemState* st, uint64_t pos, const uint8_t* in, uint64_t n) {
  if (!InBuffer(st, pos, n)) return false;
  std::memcpy(st->buffer + pos, in, n);
  st->position = static_cast<uint32_t>(pos + n);
  st->written = std::max(st->written, st->position);
  return true;
}

// Puts the trailing block in front of the middle one: the middle bytes walk
// up by the trailing block's room, top piece first, through a bounded scratch
// buffer, then the trailing bytes land behind the leading block.
void Relocate(MemState* st) {
  const McRelocationBlock& lead = st->relocation.blocks[0];
  const McRelocationBlock& trail = st->relocation.blocks[1];
  const McRelocationBlock& middle = st->relocation.blocks[2];
  if (!InBuffer(st, trail.offset, trail.size) || middle.offset > trail.offset) return;
  uint64_t total = lead.size + trail.size + middle.size;
  if (total < lead.size || total < trail.offset) return;
  // With a lead of 100 bytes, the middle at 100 for 900 bytes and the trail at 1000 for 200, total
  // is 1200 and shift is 200: the middle moves to 300..1199 and the trailing bytes land at
  // 100..299.
  uint64_t shift = total - trail.offset;

  std::vector<uint8_t> trailing;
  std::vector<uint8_t> scratch;
  try {
    trailing.resize(trail.size);
    scratch.resize(std::min(kRelocationPiece, trail.offset - middle.offset));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!ReadAt(st, trail.offset, trailing.data(), trail.size)) return;

  uint64_t end = trail.offset;
  // The ranges may overlap and the move goes upward, so working from the top reads a piece before
  // a later write can cover it.
  while (end > middle.offset) {
    uint64_t n = std::min(kRelocationPiece, end - middle.offset);
    uint64_t from = end - n;
    if (!ReadAt(st, from, scratch.data(), n)) return;
    if (!WriteAt(st, from + shift, scratch.data(), n)) return;
    end = from;
  }
  WriteAt(st, lead.size, trailing.data(), trailing.size());
}

void Done(McStream* s, int32_t abort) {
  MemState* st = State(s);
  if (!abort) {
    // Patches go in as queued, so a later one wins where two overlap.
    for (const Patch& p : st->patches) {
      if (p.offset > st->capacity || p.offset == 0xFFFFFFFFu) break;
      st->position = static_cast<uint32_t>(p.offset);
      uint32_t n =
          std::min<uint32_t>(static_cast<uint32_t>(p.bytes.size()), st->capacity - st->position);
      if (n) std::memcpy(st->buffer + st->position, p.bytes.data(), n);
      st->position += n;
      st->written = std::max(st->written, st->position);
      // A patch crossing the end is clipped and ends the loop: at capacity 100, 8 bytes for offset
      // 96 store 4.
      if (n < p.bytes.size()) break;
    }
  }
  st->patches.clear();
  if (st->hasRelocation) {
    Relocate(st);
    st->hasRelocation = false;
  }
}

void Destroy(McStream* s) {
  // After an earlier Done the queue is empty and this run changes nothing; otherwise pending
  // patches reach the buffer here.
  Done(s, 0);
  delete State(s);
  delete s;
}

McStream* Open(uint8_t* buffer, uint32_t capacity, uint32_t written, bool readOnly) {
  McStream* s = new (std::nothrow) McStream{};
  if (s == nullptr) return nullptr;
  MemState* st = new (std::nothrow) MemState;
  if (st == nullptr) {
    delete s;
    return nullptr;
  }
  st->buffer = buffer;
  // A null buffer gets capacity 0, so a nonzero request fails instead of handing out an offset
  // from null.
  st->capacity = buffer ? capacity : 0;
  st->written = buffer ? written : 0;
  st->readOnly = readOnly;
  s->freeSpace = FreeSpace;
  s->request = Request;
  s->confirm = Confirm;
  s->copyBytes = CopyBytes;
  s->freeSpace2 = FreeSpace;
  s->auxInfo = AuxInfo;
  s->unused = nullptr;
  s->done = Done;
  s->destroy = Destroy;
  s->state = st;
  return s;
}

}  // namespace

McStream* open_mem_buf_write(uint8_t* buffer, uint32_t capacity) {
  return Open(buffer, capacity, 0, false);
}

McStream* open_mem_buf_read(const uint8_t* buffer, uint32_t size) {
  // Read-only: the record never writes through this pointer.
  return Open(const_cast<uint8_t*>(buffer), size, size, true);
}

bool MemoryStreamOverflowed(const McStream* stream) {
  return static_cast<const MemState*>(stream->state)->overflowed;
}

uint32_t MemoryStreamWritten(const McStream* stream) {
  return static_cast<const MemState*>(stream->state)->written;
}

}  // namespace MainConceptH264Codec
