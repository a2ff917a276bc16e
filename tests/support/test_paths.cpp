/*
 * Turns three build-defined macros, which must be string literals, into the tests' folder paths.
 */
#include "test_paths.h"

namespace zentrel::test {

QString testDataDir() { return QStringLiteral(ZENTREL_TEST_DATA_DIR); }

QString binDir() { return QStringLiteral(ZENTREL_BIN_DIR); }

QString iconFontDir() { return QStringLiteral(ZENTREL_ICON_FONT_DIR); }

}  // namespace zentrel::test
