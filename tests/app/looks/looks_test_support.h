#pragma once

// The looks of the screens: a look (light, dark, Arabic right to left in
// light) applied to the whole application for the life of a test, and the
// scaffold harness's services with a database made by keepassxc-cli.

#include <QApplication>
#include <QDir>
#include <QString>

#include "../scaffold/scaffold_test_support.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/theme.h"
#include "look_check.h"

namespace zentrel::looktest {

using frame_test::processEvents;
using test::Look;

// Applies the look while it lives; the light English look afterwards.
struct LookScope {
  explicit LookScope(Look look) {
    frame_test::installLocalizations();
    applyTheme(*qApp, look == Look::dark ? zentrelDarkTheme() : zentrelLightTheme());
    if (look == Look::rightToLeft) setLocale(QStringLiteral("ar"));
    processEvents();
  }
  ~LookScope() {
    setLocale(std::nullopt);
    applyTheme(*qApp, zentrelLightTheme());
    processEvents();
  }
  static void setLocale(const std::optional<QString>& locale) {
    if (auto* host = LocalizationsHost::find(qApp)) host->setLocaleOverride(locale);
  }
};

// Where the grabs go: <build>/screens.
inline QString screensDir() { return QDir(QStringLiteral(ZENTREL_BIN_DIR)).absoluteFilePath(QStringLiteral("../screens")); }

}  // namespace zentrel::looktest
