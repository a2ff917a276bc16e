#pragma once

// How many threads the processor runs at once, asked of the system once per
// process: std::thread::hardware_concurrency() reads a file of the system on
// every call, far too slow for the small reads and writes that ask for it.

#include <thread>

namespace kdbx {

// At least 1.
inline unsigned hardwareThreads() {
  static const unsigned threads = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : n;
  }();
  return threads;
}

}  // namespace kdbx
