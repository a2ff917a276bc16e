#pragma once

// A crash must not write the program's memory to disk: an unlocked
// database's master password and keys sit in it in clear. The process is
// made non-dumpable (no core file, and no other process of the same user may
// read its memory through ptrace or /proc/<pid>/mem) and its core limit is
// set to 0, the hard limit too, so that nothing raises it again later.
//
// Called first thing in the application's main, before any secret is read.
// The dumpable flag is reset by every exec, so each program sets it for
// itself; the core limit is inherited by the programs this one starts.

namespace zentrel {

struct CoreDumpGuard {
  bool nonDumpable = false;  // the kernel took PR_SET_DUMPABLE 0
  bool noCoreLimit = false;  // RLIMIT_CORE is 0 (soft and hard)
};

// Both steps are tried even when one fails; the result says which held.
CoreDumpGuard disableCoreDumps();

}  // namespace zentrel
