#include <gtest/gtest.h>

#include <QtGlobal>

#include "base/application_end.h"
#include "base/logging.h"
#include "test_paths.h"
#ifdef ZENTREL_TEST_GUI
#include <QApplication>
#include <QFontDatabase>
#include <QVariant>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  ::testing::InitGoogleTest(&argc, argv);
  TestApplication app(argc, argv);
  // This thread is the window's, as the application's start-up says of its
  // own; else the first thread to log would be taken for it.
  zentrel::LogRoot::setMainThread();
#ifdef ZENTREL_TEST_GUI
  // Screens change at once instead of animating.
  app.setProperty("zentrelAnimationDurationFactor", 0.0);
  // The icon font, as the application registers it before its first window.
  for (const char* face : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"}) {
    QFontDatabase::addApplicationFont(zentrel::test::iconFontDir() + QLatin1Char('/') + QLatin1String(face));
  }
#endif
  const int status = RUN_ALL_TESTS();
  // As the application ends: what the tests left waiting (a request to a
  // service that is gone) ends while the application object is there.
  zentrel::endApplicationWork();
  return status;
}
