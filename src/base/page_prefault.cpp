#include "base/page_prefault.h"

#include "base/huge_page_heap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(MADV_POPULATE_WRITE)
#define ZENTREL_PAGE_PREFAULT 1
#endif
#endif

namespace zentrel {

namespace {

#ifdef ZENTREL_PAGE_PREFAULT

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = kHugePageSize;
// What the heap keeps free at its top while a HeapPrefault that grows ahead
// is alive.
constexpr std::size_t kPrefaultTopPad = std::size_t(8) << 20;

// Faults in the pages of [from, to); stops at the first part that is not
// mapped (a heap that was trimmed meanwhile, say).
void populate(std::uintptr_t from, std::uintptr_t to) {
  from &= ~(kPage - 1);
  if (to <= from) return;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// Whether this kernel faults pages in on request (Linux 5.14 on).
bool supported() {
  static const bool yes = [] {
    static char probe[kPage * 2];
    const auto from = (reinterpret_cast<std::uintptr_t>(probe) + kPage - 1) & ~(kPage - 1);
    return madvise(reinterpret_cast<void*>(from), kPage, MADV_POPULATE_WRITE) == 0;
  }();
  return yes;
}

std::uintptr_t currentBreak() { return static_cast<std::uintptr_t>(syscall(SYS_brk, 0)); }

struct HeapWatch {
  std::mutex mutex;
  int users = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  bool grewAhead = false;
};

HeapWatch& heapWatch() {
  static HeapWatch* watch = new HeapWatch;  // never destroyed: used until exit
  return *watch;
}

// Follows the heap's end: whatever it grew by is faulted in at once. The
// free top of the heap at the start counts as grown.
void watchHeap(std::uintptr_t done, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    const std::uintptr_t end = currentBreak();
    if (end > done) {
      // A huge page at a time, so that the last user's going stops it soon.
      const std::uintptr_t next = std::min(end, (done + kHugePage) & ~(kHugePage - 1));
      populate(done, next);
      done = next;
    } else if (end < done) {
      done = end;  // trimmed: what grows there again is fresh
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

#endif

}  // namespace

PrefaultPages::PrefaultPages(void* data, std::size_t size, int threads) {
#ifdef ZENTREL_PAGE_PREFAULT
  if (!data || size == 0 || threads <= 0 || !supported()) return;
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t to = from + size;
  // Thread i takes huge pages i, i + n, i + 2n, ... in order: together they
  // move ahead of the writer, which starts at the beginning too.
  const std::uintptr_t first = from & ~(kHugePage - 1);
  for (int i = 0; i < threads && first + std::uintptr_t(i) * kHugePage < to; ++i) {
    const std::uintptr_t stride = std::uintptr_t(threads) * kHugePage;
    try {
      _threads.emplace_back([from, to, start = first + std::uintptr_t(i) * kHugePage, stride] {
        for (std::uintptr_t p = start; p < to; p += stride) populate(std::max(p, from), std::min(p + kHugePage, to));
      });
    } catch (const std::system_error&) {
      break;  // the pages left fault in as they are written
    }
  }
#else
  (void)data;
  (void)size;
  (void)threads;
#endif
}

PrefaultPages::~PrefaultPages() { wait(); }

void PrefaultPages::wait() {
  for (auto& t : _threads) t.join();
  _threads.clear();
}

HeapPrefault::HeapPrefault(bool growAhead) {
#ifdef ZENTREL_PAGE_PREFAULT
  if (!supported()) return;
  HeapWatch& watch = heapWatch();
  std::lock_guard lock(watch.mutex);
  if (watch.users > 0) {
    ++watch.users;
    _active = true;
    return;
  }
  // The free top of the heap: its end is the break.
  const std::uintptr_t end = currentBreak();
  const std::size_t top = mallinfo2().keepcost;
  const std::uintptr_t start = top < end ? end - top : end;
  watch.stop = false;
  try {
    watch.thread = std::thread(watchHeap, start, std::cref(watch.stop));
  } catch (const std::system_error&) {
    return;  // the heap faults in as it is used
  }
  watch.users = 1;
  _active = true;
  // Only the top pad of our own heap set-up is known, to be put back after.
  watch.grewAhead = growAhead && hugePageHeapActive();
  if (watch.grewAhead) mallopt(M_TOP_PAD, int(kPrefaultTopPad));
#else
  (void)growAhead;
#endif
}

HeapPrefault::~HeapPrefault() {
#ifdef ZENTREL_PAGE_PREFAULT
  if (!_active) return;
  HeapWatch& watch = heapWatch();
  std::lock_guard lock(watch.mutex);
  if (--watch.users > 0) return;
  watch.stop = true;
  watch.thread.join();
  if (watch.grewAhead) mallopt(M_TOP_PAD, int(kHugePageHeapTopPad));
#endif
}

}  // namespace zentrel
