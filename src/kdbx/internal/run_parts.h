#pragma once

// Work cut into independent parts, run side by side.

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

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

}  // namespace kdbx
