/*
 * Checks that zentrel::addArenaBound() appends an arena limit to GLIBC_TUNABLES unless that
 * variable or MALLOC_ARENA_MAX already sets one. Each case writes both variables, makes the call,
 * then compares the returned flag and the resulting GLIBC_TUNABLES. Without glibc on Linux the
 * test is skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/huge_page_heap.h"

namespace {

// Sets or removes a variable of the environment.
void put(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Unset gives nullopt and set-but-empty gives an empty string, so put() can restore either state
// exactly.
std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

struct ArenaCase {
  const char* name;
  std::optional<std::string> tunables;
  std::optional<std::string> arenaMax;
  bool added;
  std::optional<std::string> expected;
};

TEST(ArenaBound, TheStartedProgramGetsABoundUnlessTheUserSetOne) {
#if defined(__linux__) && defined(__GLIBC__)
  const std::string bound = "glibc.malloc.arena_max=" + std::to_string(zentrel::kHeapArenas);
  const ArenaCase cases[] = {
      {"no settings", std::nullopt, std::nullopt, true, bound},
      {"the user's other settings first", "glibc.malloc.top_pad=0", std::nullopt, true,
       "glibc.malloc.top_pad=0:" + bound},
      {"the user's own bound", "glibc.malloc.arena_max=1", std::nullopt, false, "glibc.malloc.arena_max=1"},
      {"the user's MALLOC_ARENA_MAX", std::nullopt, "2", false, std::nullopt},
  };
  // Saved before the loop overwrites them. The loop uses EXPECT, not ASSERT, so a failed case
  // still reaches the two put() calls that restore the environment.
  const auto tunablesBefore = get("GLIBC_TUNABLES");
  const auto arenaMaxBefore = get("MALLOC_ARENA_MAX");
  for (const ArenaCase& c : cases) {
    put("GLIBC_TUNABLES", c.tunables);
    put("MALLOC_ARENA_MAX", c.arenaMax);
    EXPECT_EQ(zentrel::addArenaBound(), c.added) << c.name;
    EXPECT_EQ(get("GLIBC_TUNABLES"), c.expected) << c.name;
  }
  put("GLIBC_TUNABLES", tunablesBefore);
  put("MALLOC_ARENA_MAX", arenaMaxBefore);
#else
  GTEST_SKIP() << "the C library's tunables are glibc's";
#endif
}

}  // namespace
