#include "kessra_core.h"

#include <sys/mman.h>

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kessra_blake2b.h"

namespace kessra {

namespace {

constexpr uint32_t kSyncPoints = 4;
constexpr uint32_t kAddressesPerBlock = 128;
constexpr size_t kPrehashBytes = 64;
constexpr size_t kHugePage = size_t(2) << 20;

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The block array. Large arrays are mapped privately on huge pages where the
// system allows them: the first touch of every small page would otherwise cost
// about as much as filling it, and the random reference reads would miss the
// TLB. Small arrays come from the heap, which reuses memory without faults.
class BlockMemory {
 public:
  explicit BlockMemory(size_t blocks) : _size(blocks * sizeof(Block)) {
    if (_size < kHugePage) {
      _blocks = static_cast<Block*>(std::aligned_alloc(alignof(Block), _size));
      return;
    }
    _mapped = _size + kHugePage;
    void* p = mmap(nullptr, _mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    _map = p;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    _blocks = reinterpret_cast<Block*>(start);
#ifdef MADV_HUGEPAGE
    madvise(_blocks, _size, MADV_HUGEPAGE);
#endif
  }
  ~BlockMemory() {
    if (_map) {
      munmap(_map, _mapped);
    } else {
      std::free(_blocks);
    }
  }
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  Block* blocks() const { return _blocks; }
  // Mapped memory goes back to the system when it is freed, which hands out
  // only cleared pages: nothing of it survives the unmapping.
  bool isMapped() const { return _map != nullptr; }

 private:
  size_t _size;
  size_t _mapped = 0;
  void* _map = nullptr;
  Block* _blocks = nullptr;
};

struct Instance {
  Block* memory = nullptr;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  uint32_t laneLength = 0;
  uint32_t segmentLength = 0;
  uint32_t memoryBlocks = 0;
  uint32_t version = 0;
  uint8_t type = 0;
  FillBlockFn fill = nullptr;
  const int32_t* cancel = nullptr;  // looked at inside segments too (every 512 KiB)
};

uint32_t referenceIndex(const Instance& in, uint32_t pass, uint32_t slice, uint32_t index,
                        uint32_t pseudoRand, bool sameLane) {
  uint32_t area;
  if (pass == 0) {
    if (slice == 0) {
      area = index - 1;  // everything but the previous block
    } else if (sameLane) {
      area = slice * in.segmentLength + index - 1;
    } else {
      area = slice * in.segmentLength + (index == 0 ? uint32_t(-1) : 0);
    }
  } else if (sameLane) {
    area = in.laneLength - in.segmentLength + index - 1;
  } else {
    area = in.laneLength - in.segmentLength + (index == 0 ? uint32_t(-1) : 0);
  }
  uint64_t relative = pseudoRand;
  relative = (relative * relative) >> 32;
  relative = area - 1 - ((uint64_t(area) * relative) >> 32);
  const uint32_t start =
      pass == 0 || slice == kSyncPoints - 1 ? 0 : (slice + 1) * in.segmentLength;
  return uint32_t((start + relative) % in.laneLength);
}

void wipeBlock(Block& b) { secureWipe(b.v, sizeof(b.v)); }

void fillSegment(const Instance& in, uint32_t pass, uint32_t slice, uint32_t lane) {
  const bool independent = in.type == 1 || (in.type == 2 && pass == 0 && slice < kSyncPoints / 2);
  Block address, input, zero;
  if (independent) {
    std::memset(&zero, 0, sizeof(zero));
    std::memset(&input, 0, sizeof(input));
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = in.memoryBlocks;
    input.v[4] = in.passes;
    input.v[5] = in.type;
  }
  auto nextAddresses = [&] {
    ++input.v[6];
    in.fill(&zero, &input, &address, false);
    in.fill(&zero, &address, &address, false);
  };

  uint32_t start = 0;
  if (pass == 0 && slice == 0) {
    start = 2;
    if (independent) nextAddresses();
  }
  const bool withXor = pass != 0 && in.version != ARGON2_VERSION_10;
  Block* const laneBase = in.memory + size_t(lane) * in.laneLength;
  uint32_t column = slice * in.segmentLength + start;
  for (uint32_t i = start; i < in.segmentLength; ++i, ++column) {
    // A stopped computation's result is dropped: the rest of the segment is not needed.
    if ((i & 511u) == 0 && in.cancel && __atomic_load_n(in.cancel, __ATOMIC_RELAXED) != 0) return;
    const uint32_t prevColumn = column == 0 ? in.laneLength - 1 : column - 1;
    const Block* prev = laneBase + prevColumn;
    uint64_t pseudoRand;
    if (independent) {
      if (i % kAddressesPerBlock == 0) nextAddresses();
      pseudoRand = address.v[i % kAddressesPerBlock];
    } else {
      pseudoRand = prev->v[0];
    }
    uint32_t refLane = uint32_t((pseudoRand >> 32) % in.lanes);
    if (pass == 0 && slice == 0) refLane = lane;
    const uint32_t refColumn =
        referenceIndex(in, pass, slice, i, uint32_t(pseudoRand), refLane == lane);
    const Block* ref = in.memory + size_t(refLane) * in.laneLength + refColumn;
    in.fill(prev, ref, laneBase + column, withXor);
  }
  if (independent) {
    wipeBlock(address);
    wipeBlock(input);
  }
}

// Blocks 0 and 1 of a lane: H'^1024(H0 || LE32(column) || LE32(lane)).
void fillFirstBlocks(const Instance& in, const uint8_t* prehash, uint32_t lane) {
  uint8_t seed[kPrehashBytes + 8];
  std::memcpy(seed, prehash, kPrehashBytes);
  storeLe32(seed + kPrehashBytes + 4, lane);
  for (uint32_t column = 0; column < 2; ++column) {
    storeLe32(seed + kPrehashBytes, column);
    Block& b = in.memory[size_t(lane) * in.laneLength + column];
    uint8_t bytes[sizeof(Block)];
    blake2bLong(bytes, sizeof(bytes), seed, sizeof(seed), nullptr, 0);
    for (int w = 0; w < 128; ++w) {
      uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[8 * w + k];
      b.v[w] = v;
    }
    secureWipe(bytes, sizeof(bytes));
  }
  secureWipe(seed, sizeof(seed));
}

void initialHash(const Argon2Input& p, uint8_t* prehash) {
  Blake2b h(kPrehashBytes);
  h.updateLe32(p.parallelism);
  h.updateLe32(static_cast<uint32_t>(p.hashLength));
  h.updateLe32(p.memoryKiB);
  h.updateLe32(p.iterations);
  h.updateLe32(p.version);
  h.updateLe32(p.type);
  h.updateLe32(static_cast<uint32_t>(p.passwordLength));
  if (p.passwordLength) h.update(p.password, p.passwordLength);
  h.updateLe32(static_cast<uint32_t>(p.saltLength));
  if (p.saltLength) h.update(p.salt, p.saltLength);
  h.updateLe32(static_cast<uint32_t>(p.secretLength));
  if (p.secretLength) h.update(p.secret, p.secretLength);
  h.updateLe32(static_cast<uint32_t>(p.associatedDataLength));
  if (p.associatedDataLength) h.update(p.associatedData, p.associatedDataLength);
  h.final(prehash);
}

// Steps every participant runs, lane by lane, between two barriers: the first
// blocks of each lane, then every (pass, slice), then wiping the lanes.
struct Schedule {
  const Instance* instance = nullptr;
  const uint8_t* prehash = nullptr;
  uint64_t step = 0;  // 0 = first blocks, 1..passes*4 = slices, then the wipe
  uint64_t lastFillStep = 0;
  std::atomic<uint32_t> nextLane{0};
  bool done = false;
  const int32_t* cancel = nullptr;
  bool cancelled = false;
  // Whether a stopped computation clears the lanes itself (heap memory, which
  // this process reuses); mapped memory is cleared by being unmapped.
  bool wipeOnCancel = true;
  uint32_t wipeBlocks = 0;  // per lane, in the wipe step
  Block* final = nullptr;  // XOR of the last column, taken before the wipe

  void runStep() {
    const Instance& in = *instance;
    for (uint32_t lane = nextLane.fetch_add(1, std::memory_order_relaxed); lane < in.lanes;
         lane = nextLane.fetch_add(1, std::memory_order_relaxed)) {
      if (step == 0) {
        fillFirstBlocks(in, prehash, lane);
      } else if (step <= lastFillStep) {
        const uint64_t s = step - 1;
        fillSegment(in, uint32_t(s / kSyncPoints), uint32_t(s % kSyncPoints), lane);
      } else {
        secureWipe(in.memory + size_t(lane) * in.laneLength, size_t(wipeBlocks) * sizeof(Block));
      }
    }
  }

  // Runs once per barrier phase, on the last thread to arrive.
  void advance() noexcept {
    if (step < lastFillStep && cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) {
      // Straight to the wipe: the next step clears the lanes, then all stop.
      cancelled = true;
      if (!wipeOnCancel) {
        done = true;
        return;
      }
      // In the first pass only the slices done so far were ever written:
      // wiping the rest would only make the kernel hand out fresh pages.
      const Instance& in = *instance;
      if (step <= kSyncPoints) {
        wipeBlocks = uint32_t(std::min<uint64_t>(in.laneLength, std::max<uint64_t>(step, 1) * in.segmentLength));
      }
      step = lastFillStep + 1;
      nextLane.store(0, std::memory_order_relaxed);
      return;
    }
    if (step == lastFillStep) {
      const Instance& in = *instance;
      std::memset(final, 0, sizeof(Block));
      for (uint32_t lane = 0; lane < in.lanes; ++lane) {
        const Block& last = in.memory[size_t(lane) * in.laneLength + in.laneLength - 1];
        for (int w = 0; w < 128; ++w) final->v[w] ^= last.v[w];
      }
    }
    if (step > lastFillStep) done = true;
    ++step;
    nextLane.store(0, std::memory_order_relaxed);
  }
};

}  // namespace

int validateArgon2Input(const Argon2Input& in) {
  if (!in.password && in.passwordLength != 0) return ARGON2_PWD_PTR_MISMATCH;
  if (in.passwordLength > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  if (!in.salt && in.saltLength != 0) return ARGON2_SALT_PTR_MISMATCH;
  if (in.saltLength < ARGON2_MIN_SALT_LENGTH) return ARGON2_SALT_TOO_SHORT;
  if (in.saltLength > ARGON2_MAX_SALT_LENGTH) return ARGON2_SALT_TOO_LONG;
  if (!in.secret && in.secretLength != 0) return ARGON2_SECRET_PTR_MISMATCH;
  if (in.secretLength > ARGON2_MAX_SECRET) return ARGON2_SECRET_TOO_LONG;
  if (!in.associatedData && in.associatedDataLength != 0) return ARGON2_AD_PTR_MISMATCH;
  if (in.associatedDataLength > ARGON2_MAX_AD_LENGTH) return ARGON2_AD_TOO_LONG;
  if (in.memoryKiB < ARGON2_MIN_MEMORY) return ARGON2_MEMORY_TOO_LITTLE;
  // 32-bit product, as in the reference library.
  if (in.memoryKiB < uint32_t(8u * in.parallelism)) return ARGON2_MEMORY_TOO_LITTLE;
  if (in.iterations < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
  if (in.parallelism < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
  if (in.parallelism > ARGON2_MAX_LANES) return ARGON2_LANES_TOO_MANY;
  if (in.type > Argon2_id) return ARGON2_INCORRECT_TYPE;
  return ARGON2_OK;
}

int argon2Core(const Argon2Input& input, uint8_t* out, FillBlockFn fill, unsigned maxThreads) {
  if (const int rc = validateArgon2Input(input); rc != ARGON2_OK) return rc;

  Instance in;
  in.passes = input.iterations;
  in.lanes = input.parallelism;
  in.segmentLength = input.memoryKiB / (in.lanes * kSyncPoints);
  in.laneLength = in.segmentLength * kSyncPoints;
  in.memoryBlocks = in.laneLength * in.lanes;
  in.version = input.version;
  in.type = input.type;
  in.fill = fill;
  in.cancel = input.cancel;

  BlockMemory memory(in.memoryBlocks);
  if (!memory.blocks()) return ARGON2_MEMORY_ALLOCATION_ERROR;
  in.memory = memory.blocks();

  uint8_t prehash[kPrehashBytes];
  initialHash(input, prehash);

  Block final;
  Schedule schedule;
  schedule.instance = &in;
  schedule.prehash = prehash;
  schedule.lastFillStep = uint64_t(in.passes) * kSyncPoints;
  schedule.final = &final;
  schedule.cancel = input.cancel;
  schedule.wipeBlocks = in.laneLength;
  schedule.wipeOnCancel = !memory.isMapped();

  const unsigned participants = std::max(1u, std::min<unsigned>(maxThreads, in.lanes));
  auto completion = [&schedule]() noexcept { schedule.advance(); };
  std::barrier sync(std::ptrdiff_t(participants), completion);
  auto participate = [&schedule, &sync] {
    while (!schedule.done) {
      schedule.runStep();
      sync.arrive_and_wait();
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(participants - 1);
  for (unsigned k = 1; k < participants; ++k) {
    try {
      workers.emplace_back(participate);
    } catch (const std::system_error&) {
      // Fewer threads give the same result: the missing ones leave the barrier.
      for (unsigned missing = k; missing < participants; ++missing) sync.arrive_and_drop();
      break;
    }
  }
  participate();
  for (std::thread& t : workers) t.join();
  // Stopped, or asked to stop during the last segment (which may be incomplete).
  if (schedule.cancelled || (input.cancel && __atomic_load_n(input.cancel, __ATOMIC_RELAXED) != 0)) {
    secureWipe(prehash, sizeof(prehash));
    return kArgon2Cancelled;
  }

  uint8_t finalBytes[sizeof(Block)];
  for (int w = 0; w < 128; ++w) {
    for (int k = 0; k < 8; ++k) finalBytes[8 * w + k] = uint8_t(final.v[w] >> (8 * k));
  }
  blake2bLong(out, input.hashLength, nullptr, 0, finalBytes, sizeof(finalBytes));
  secureWipe(finalBytes, sizeof(finalBytes));
  wipeBlock(final);
  secureWipe(prehash, sizeof(prehash));
  return ARGON2_OK;
}

}  // namespace kessra
