#pragma once

// Work cut into independent parts, run side by side.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "kdbx/internal/hardware_threads.h"

namespace kdbx {

// Runs fn(0) .. fn(parts - 1) and returns once all have run: part 0 on the
// calling thread, the others on threads of their own; when the system gives
// fewer threads, the rest run on the calling thread. fn must not throw.
template <typename F>
void runParts(std::size_t parts, const F& fn) {
  std::vector<std::thread> threads;
  std::size_t inlineFrom = parts;
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(fn, i);
    } catch (const std::system_error&) {
      inlineFrom = i;
      break;
    }
  }
  if (parts > 0) fn(std::size_t(0));
  for (std::size_t i = inlineFrom; i < parts; ++i) fn(i);
  for (auto& t : threads) t.join();
}

// Runs fn(0) .. fn(count - 1) over independent pieces that add up to
// `total` bytes: on up to four threads when that is worth more than the
// threads' start, else one after the other here. An exception thrown by a
// piece is thrown here once every thread has ended.
template <typename F>
void forEachPiece(std::size_t count, std::ptrdiff_t total, const F& fn) {
  // Below this the pieces take less time than starting a thread.
  constexpr std::ptrdiff_t kParallelFrom = std::ptrdiff_t(2) << 20;
  const std::size_t parts =
      total < kParallelFrom ? 1
                            : std::min<std::size_t>({count, std::size_t(hardwareThreads()), 4});
  if (parts <= 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  runParts(parts, [&](std::size_t part) {
    try {
      for (std::size_t i = part; i < count; i += parts) fn(i);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  });
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kdbx
