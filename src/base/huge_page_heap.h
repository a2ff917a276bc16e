#pragma once

// Large databases make the process touch a lot of fresh memory at once, and
// on virtual machines every first touch of a 4 KiB page is a costly trap. When
// the kernel grants transparent huge pages on request ("madvise" mode), the C
// library's heap asks for them only if told so at process start; this
// restarts the process once with that setting, and lets the heap grow in
// steps large enough for huge pages.

#include <cstddef>
#include <cstdint>

namespace zentrel {

// The size of a transparent huge page on x86-64.
inline constexpr std::uintptr_t kHugePageSize = std::uintptr_t(2) << 20;

// Call first thing in main, before any thread starts. Re-executes the
// program with the heap's huge-page setting added to GLIBC_TUNABLES when the
// kernel offers huge pages on request and the setting is not there yet;
// returns (doing nothing) otherwise or when the restart is not possible. In
// the restarted process it moves the heap's next allocations past the part of
// the heap that cannot have huge pages.
void preferHugePageHeap(char** argv);

// Whether this process runs with the huge-page heap set up by
// preferHugePageHeap.
bool hugePageHeapActive();

// What the set-up heap keeps free at its top (the C library's M_TOP_PAD).
inline constexpr std::size_t kHugePageHeapTopPad = std::size_t(4) << 20;

}  // namespace zentrel
