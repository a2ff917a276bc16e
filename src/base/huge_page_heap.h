#pragma once

// Large databases make the process touch a lot of fresh memory at once, and
// on virtual machines every first touch of a 4 KiB page is a costly trap. When
// the kernel grants transparent huge pages on request ("madvise" mode), the C
// library's heap asks for them only if told so in GLIBC_TUNABLES, which it
// reads once, when the program starts. So the program that starts another
// one adds the setting to the environment it passes on (the zentrel command
// does so for the application, a benchmark for its measured children), and
// the started program takes it up first thing in main: it puts the
// environment back as it was and lets the heap grow in steps large enough for
// huge pages.
//
// This file uses the C library only: the zentrel command, which loads
// nothing else, is built with it.

#include <cstddef>
#include <cstdint>

namespace zentrel {

// The size of a transparent huge page on x86-64.
inline constexpr std::uintptr_t kHugePageSize = std::uintptr_t(2) << 20;

// In a process about to execute a program that calls takeUpHugePageHeap():
// adds the heap's huge-page setting, and the growth settings that go with it,
// to GLIBC_TUNABLES, and notes the value it had so that the started program
// can put it back. A user's own value of a setting stands (theirs is kept,
// ours is not added); a user's own hugetlb setting, a process that does not
// run with its own rights, or a kernel that does not grant huge pages on
// request leave the environment as it is. Returns whether it changed it.
bool addHugePageHeapSettings();

// Call first thing in main, before any thread starts, in a program that may
// have been started with addHugePageHeapSettings(): puts GLIBC_TUNABLES back
// as it was before (programs this one starts get the environment as it was)
// and moves the heap's next allocations past the part of the heap that cannot
// have huge pages. Without the settings added it does nothing, except that
// last step when the user's own setting asks for huge pages.
void takeUpHugePageHeap();

// For a program that nobody starts with the settings (a benchmark run by
// hand, the floor program): takes them up as takeUpHugePageHeap() does when
// they were added, else adds them and executes the program once more. That
// second start loads the whole program twice: the application never does it.
// Returns (doing nothing more) when the restart is not possible.
void preferHugePageHeap(char** argv);

// The most heap arenas the application's allocator makes, set in the
// environment of the program about to be executed (GLIBC_TUNABLES, read when
// it starts). By default the C library gives every thread that allocates
// while the others do an arena of its own, up to eight per core, and memory
// freed in one is no use to the next: work that moves between threads (each
// open's reading on a worker) spreads the heap over ever more arenas, and a
// long session grows. A user's own bound (the tunable, or MALLOC_ARENA_MAX)
// stands. One arena: the threads' own caches take the small allocations, so
// that sharing it costs the reading of a database nothing measurable, and
// memory freed by one open serves the next. Returns whether it changed the
// environment.
inline constexpr int kHeapArenas = 1;
bool addArenaBound();

// Whether this process runs with the huge-page heap set up as above.
bool hugePageHeapActive();

// What the set-up heap keeps free at its top (the C library's M_TOP_PAD).
inline constexpr std::size_t kHugePageHeapTopPad = std::size_t(4) << 20;

}  // namespace zentrel
