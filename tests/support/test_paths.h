#pragma once

#include <QString>

// Where the tests find their fixtures and the build's programs and plugins.
// The folders are compiled into one source only (test_paths.cpp), so that
// every other test source is the same in every checkout and build folder
// and the compiler cache serves it to any clone.
namespace zentrel::test {

// <checkout>/tests/data
QString testDataDir();
// <build>/bin: the executables, the test probes and the Argon2 plugin.
QString binDir();
// <checkout>/resources/fonts/fontawesome: the icon font's faces.
QString iconFontDir();

}  // namespace zentrel::test
