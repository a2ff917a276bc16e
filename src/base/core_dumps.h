#pragma once

// A crash must not write the program's memory to disk: an unlocked
// database's master password and keys sit in it in clear. The process is
// made non-dumpable (no core file at all, whatever the core limit, and no
// other process of the same user may read its memory through ptrace or
// /proc/<pid>/mem) and its core limit is set to 0 besides.
//
// Called first thing in the application's main, before any secret is read.
// The dumpable flag is reset by every exec, so each program sets it for
// itself. The core limit is inherited by the programs this one starts (the
// browser, a viewer of an attachment): they get the user's limit back, as
// they get the user's heap settings back (base/huge_page_heap.h). So only the
// soft limit is set to 0 (the hard limit, which nobody could raise again,
// stays the user's), and a program started through fork() gets the soft
// limit back in the child before it executes anything. A start that runs no
// fork handlers (QProcess::start, posix_spawn) calls
// restoreCoreLimitForChild() in the child itself
// (QProcess::setChildProcessModifier).

namespace zentrel {

struct CoreDumpGuard {
  bool nonDumpable = false;  // the kernel took PR_SET_DUMPABLE 0
  bool noCoreLimit = false;  // the soft RLIMIT_CORE is 0
};

// Both steps are tried even when one fails; the result says which held.
CoreDumpGuard disableCoreDumps();

// In a child process about to execute another program: puts back the core
// limit that disableCoreDumps() found. Async-signal-safe; does nothing when
// disableCoreDumps() did not run.
void restoreCoreLimitForChild();

}  // namespace zentrel
