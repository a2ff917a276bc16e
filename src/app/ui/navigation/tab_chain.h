#pragma once

// The keyboard's Tab chain in reading order. Qt chains a window's controls
// in the order they were made, which is seldom the order a page shows them
// in: the rows of an entry are made after the buttons below them, a page
// pushed into a pane after the other pane's. So before Tab or Shift+Tab
// moves the focus, the window's shown stops are put in reading order: into
// rows first, by one rule that depends only on where they lie (so the chain
// is the same whatever order they were made in), the rows top to bottom, a
// row from the leading edge (mirrored right to left). A page stack (each
// pane of the two-pane layout, the window's pages) and a scroll area take
// their place as one block, their stops in order within them, so Tab stays
// in a pane until its last stop and then goes on to the next pane; controls
// inside a control that takes the focus itself follow it, but those in the
// rows of an item view, which read around its current row. Widgets whose
// own Tab handling differs (a scrim that keeps the focus on its panel, an
// item view's cells) keep it: only the chain changes. With no control
// focused, Tab goes to the first stop in reading order (Shift+Tab to the
// last), whatever stop the chain enters the window at.

#include <vector>

class QWidget;

namespace zentrel {

// Puts the shown Tab stops of the window in reading order.
void orderTabChain(QWidget* window);
// The same, giving the stops in that order.
std::vector<QWidget*> readingChain(QWidget* window);

// Installs the application's filter that orders a window's chain before a
// Tab or Shift+Tab reaches its focused widget; later calls do nothing.
void installReadingTabOrder();

}  // namespace zentrel
