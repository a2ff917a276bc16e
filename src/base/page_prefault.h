#pragma once

// Reading a large database writes tens of megabytes of fresh memory in a few
// hundred milliseconds, and the kernel clears every page at its first touch,
// in the thread that touches it. On virtual machines that clearing can take
// as long as all the rest of the work. These helpers fault the pages in on
// other cores, ahead of the thread that will write them: the clearing then
// runs beside the work instead of in its way. The memory touched stays the
// same; nothing is written to it (the kernel maps the pages without changing
// what they hold), so this is safe on memory already in use.
//
// Both do nothing where the system cannot fault pages in on request.

#include <cstddef>
#include <thread>
#include <vector>

namespace zentrel {

// Faults [data, data + size) in on up to `threads` threads, started at once.
// The memory must stay mapped until wait() (the destructor waits too).
class PrefaultPages {
 public:
  PrefaultPages(void* data, std::size_t size, int threads);
  ~PrefaultPages();
  PrefaultPages(const PrefaultPages&) = delete;
  PrefaultPages& operator=(const PrefaultPages&) = delete;

  void wait();

 private:
  std::vector<std::thread> _threads;
};

// While one is alive, a thread faults in the heap's newly grown part as soon
// as the heap grows. `growAhead` asks the heap to grow further ahead of its
// use while the first of them is alive, so that the faulting in keeps ahead of
// a thread that allocates fast (0: as it grows anyway). Several may be alive
// at once, on any threads; the last one to go stops the thread.
class HeapPrefault {
 public:
  explicit HeapPrefault(bool growAhead);
  ~HeapPrefault();
  HeapPrefault(const HeapPrefault&) = delete;
  HeapPrefault& operator=(const HeapPrefault&) = delete;

 private:
  bool _active = false;
};

}  // namespace zentrel
