#pragma once

// One click, one action, on the control it lands on. A control acts on a
// release only when the press of that click began on it (or inside it): the
// filter remembers the widget each left-button press went to and lets a
// release through only to that widget (or to the parents it travels up to)
// while the widget is still shown. So a release acts on nothing
//  - when its press began elsewhere (on a button that opened a menu over
//    the place, on a page or dialog that closed meanwhile), or
//  - when the widget its press began on has since closed or been replaced.
// One release is the menu's: that of a press on a menu button (the app
// bar's ⋮) that opened its menu and slid onto an item of it, which the menu
// then chooses, as desktop menus do. A sheet opened under the pointer by a
// long press takes nothing from the release of that press.
// The second click of a double click counts as its first click: where the
// first click closed a dialog, a sheet, a menu or a page (or opened one),
// the second one lands on another control than the first and does nothing
// there (no menu opens, no button acts, the keyboard stays where it was).
// A double click is what the platform calls one: two presses within its
// double-click time and distance.
//
// Keys (Space, Return), drags and double clicks on one control, list views'
// own selection, an open menu's presses and mouse grabs of a control that
// got the press are left as Qt has them.

namespace zentrel {

// Installs the filter on the application once; later calls do nothing.
void installClickGuard();

}  // namespace zentrel
