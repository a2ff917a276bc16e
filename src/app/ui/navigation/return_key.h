#pragma once

// Return and keypad Enter press the focused button everywhere, as Space
// does. Qt does it only for push buttons inside dialogs (their "auto
// default"); this filter does it for every other button: tool buttons,
// cards and tiles, and push buttons on pages. Check boxes and radio buttons
// keep Return for the form around them.

class QObject;

namespace zentrel {

// Installs the filter on the application once; later calls do nothing.
void installReturnKeyActivation();

}  // namespace zentrel
