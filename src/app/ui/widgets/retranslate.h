#pragma once

// A language change reaches every page that is open: the catalog's host
// tells every window (QEvent::LanguageChange, which each widget hands on to
// its children), and each page, dialog and shared widget sets its catalog
// texts in one function that runs when it is built and again on that event.

#include <functional>

class QWidget;

namespace zentrel {

// Runs `retranslate` at once and again whenever `widget` is told that the
// language changed; it ends with the widget.
void followLanguage(QWidget* widget, std::function<void()> retranslate);

}  // namespace zentrel
