#pragma once

// The window is active again after every dialog. When a dialog closes (one
// of ours, a sheet, or the toolkit's file dialog), or a popup list inside
// one (a file name's completions), a window manager usually hands the
// activation back to the window the user is left with; without one nobody
// does, and the window keeps a focus it does not show: its focus ring is
// gone and typed keys land on controls nobody can see. So once such a
// window has hidden, and the application is left with no active window (or
// only a hidden one), the window the user is left with is activated: the
// topmost modal dialog still shown, else the window the closed one belonged
// to. Popups the closed window left open (its completions, still shown as
// Return accepted it) close with it: they would keep the keyboard. The
// activation gives the keyboard back to that window's focus widget, where
// it was before the dialog (or where the page the dialog opened put it).

namespace zentrel {

// Installs the application's filter once; later calls do nothing.
void installWindowReactivation();

}  // namespace zentrel
