#pragma once

// The reading direction of the application's texts: right to left for the
// Arabic and Hebrew catalogs, and labels that start at the edge of that
// direction whatever the language of their own text.

#include <QtGlobal>

class QApplication;

namespace zentrel {

struct AppLocale;

// Right to left for Arabic and Hebrew, left to right otherwise.
Qt::LayoutDirection readingDirectionFor(const AppLocale& locale);

// Gives every label of the application the meaning a left or right
// alignment has in the toolkit (the start or the end of the reading
// direction), whatever the language of its text: right to left an English
// text in a label aligned left starts at the right. Labels aligned with
// Qt::AlignAbsolute keep their sides. Installed once; later calls do nothing.
void alignLabelsByReadingDirection(QApplication* application);

}  // namespace zentrel
