// Faulting pages in ahead of their use: every page of the range becomes
// resident, nothing outside it does, and what the memory held stays as it was;
// the heap's growth is faulted in while a HeapPrefault is alive.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/page_prefault.h"

namespace {

constexpr std::size_t kPage = 4096;

bool kernelPrefaults() {
  static char probe[kPage * 2];
  auto* page = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(probe) + kPage - 1) & ~(kPage - 1));
  return madvise(page, kPage, MADV_POPULATE_WRITE) == 0;
}

// Which pages of [data, data + pages * kPage) are resident.
std::vector<bool> resident(const void* data, std::size_t pages) {
  std::vector<unsigned char> flags(pages);
  EXPECT_EQ(mincore(const_cast<void*>(data), pages * kPage, flags.data()), 0);
  std::vector<bool> out(pages);
  for (std::size_t i = 0; i < pages; ++i) out[i] = (flags[i] & 1) != 0;
  return out;
}

struct Mapping {
  explicit Mapping(std::size_t size) : size(size) {
    data = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Small pages only: residency is then exact to the page.
    madvise(data, size, MADV_NOHUGEPAGE);
  }
  ~Mapping() { munmap(data, size); }
  char* data;
  std::size_t size;
};

TEST(PrefaultPages, FaultsInExactlyTheRangeAndKeepsWhatItHolds) {
  if (!kernelPrefaults()) GTEST_SKIP() << "this kernel does not fault pages in on request";
  struct Case {
    std::size_t offset, length;  // from the mapping's start, in bytes
    int threads;
  };
  const Case cases[] = {
      {0, 8u << 20, 1},
      // Not on page boundaries: the pages the range touches are faulted in.
      {kPage + 17, (6u << 20) + 5, 3},
      // More threads than huge pages in the range.
      {3 * kPage, 3 * kPage, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length << ", threads " << c.threads);
    Mapping map(12u << 20);
    ASSERT_NE(map.data, MAP_FAILED);
    // Some pages already hold data, in the range and before it.
    const std::size_t marked[] = {0, c.offset, c.offset + c.length / 2, c.offset + c.length - 1};
    for (std::size_t at : marked) map.data[at] = char(0x5a);
    zentrel::PrefaultPages prefault(map.data + c.offset, c.length, c.threads);
    prefault.wait();
    const std::size_t pages = map.size / kPage;
    const std::vector<bool> now = resident(map.data, pages);
    const std::size_t first = c.offset / kPage, last = (c.offset + c.length - 1) / kPage;
    for (std::size_t i = 0; i < pages; ++i) {
      const bool marks = i == 0;  // the page marked before the range
      EXPECT_EQ(now[i], (i >= first && i <= last) || marks) << "page " << i;
    }
    for (std::size_t at : marked) EXPECT_EQ(map.data[at], char(0x5a)) << "at " << at;
    // The pages faulted in read as zero.
    EXPECT_EQ(map.data[c.offset + 1], 0);
  }
}

TEST(PrefaultPages, NothingToDoIsDoneAtOnce) {
  zentrel::PrefaultPages none(nullptr, 1u << 20, 2);
  zentrel::PrefaultPages empty(&none, 0, 2);
  zentrel::PrefaultPages noThreads(&none, sizeof none, 0);
  none.wait();
  empty.wait();
  noThreads.wait();
}

std::uintptr_t currentBreak() { return static_cast<std::uintptr_t>(syscall(SYS_brk, 0)); }

TEST(HeapPrefault, FaultsInWhatTheHeapGrowsByWhileOneIsAlive) {
  if (!kernelPrefaults()) GTEST_SKIP() << "this kernel does not fault pages in on request";
  // Two at once, on two threads: the heap is watched until both are gone.
  auto outer = std::make_unique<zentrel::HeapPrefault>(false);
  std::unique_ptr<zentrel::HeapPrefault> inner;
  std::thread([&] { inner = std::make_unique<zentrel::HeapPrefault>(true); }).join();
  outer.reset();
  const std::uintptr_t before = currentBreak();
  // Small blocks come from the heap, which grows to hold them.
  std::vector<void*> blocks;
  while (currentBreak() < before + (4u << 20)) {
    blocks.push_back(std::malloc(1000));
    std::memset(blocks.back(), 0x33, 1000);
  }
  // The free top of the heap above the last block, untouched by it.
  const auto lastBlock = reinterpret_cast<std::uintptr_t>(blocks.back());
  const std::uintptr_t from = (lastBlock + 1000 + 2 * kPage) & ~(kPage - 1);
  const std::uintptr_t to = currentBreak() & ~(kPage - 1);
  ASSERT_LT(from, to);
  const auto all = [&] {
    for (bool r : resident(reinterpret_cast<void*>(from), (to - from) / kPage))
      if (!r) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!all() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(all()) << "the heap's free top was not faulted in";
  for (void* b : blocks) {
    EXPECT_EQ(static_cast<unsigned char*>(b)[999], 0x33);
    std::free(b);
  }
  inner.reset();
}

}  // namespace
