#pragma once

// The application's back arrow on a button (as the app bar's back button
// has it), pointing against the reading direction, also after a change of it.

class QToolButton;

namespace zentrel {

void showBackArrow(QToolButton* button);

}  // namespace zentrel
