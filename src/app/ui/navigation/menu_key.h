#pragma once

// The Menu key and Shift+F10 open the menu of the control that has the
// keyboard, as a right click opens it under the pointer: both ask that
// control (and, when it has none, the controls around it) for its context
// menu, reason "keyboard". The X11 platform sends the Menu key as such a
// request of its own before the key itself; the key that follows it is
// then spent, so the menu opens once.

namespace zentrel {

// Installs the filter on the application once; later calls do nothing.
void installMenuKeyRequests();

}  // namespace zentrel
