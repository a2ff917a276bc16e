#pragma once

// Keys typed into a window that has closed go nowhere. A busy moment (a
// slow disk, a loaded machine) lets keys queue up; the platform hands each
// to the window that had the keyboard when it was typed, and a dialog that
// one of those keys closed (Return, Escape) is still there, hidden, until
// its deletion comes round: the next keys would press its buttons, answer
// it a second time and run the work of its answer twice. The filter drops
// key events whose window was shown and has been hidden since; the keys
// typed into the window the user is left with reach it as usual.

namespace zentrel {

// Installs the application's filter once; later calls do nothing.
void installClosedWindowKeyDrop();

}  // namespace zentrel
