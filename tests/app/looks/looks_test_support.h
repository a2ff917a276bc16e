#pragma once

// The looks of the screens: a look (light, dark, Arabic right to left in
// light) applied to the whole application for the life of a test, and the
// scaffold harness's services with a database made by keepassxc-cli.

#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

#include "../scaffold/scaffold_test_support.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/theme.h"
#include "look_check.h"
#include "test_paths.h"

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

// What a window painted in an area (window coordinates): the colour painted
// most there and the bounding box of the pixels that differ clearly from it.
struct Ink {
  QImage image;    // the area's pixels, one per logical pixel
  QPoint origin;   // the image's top left corner in the window
  QRgb background = 0;
  QRect box;       // window coordinates; null when nothing but background

  bool inked(int x, int y) const {
    const QRgb p = image.pixel(x, y);
    return std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
               std::abs(qBlue(p) - qBlue(background)) > 96;
  }
};

inline Ink inkIn(QWidget* window, const QRect& area) {
  QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (shot.size() != window->size()) shot = shot.scaled(window->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QRect clipped = area & shot.rect();
  Ink ink{shot.copy(clipped), clipped.topLeft(), 0, {}};
  QHash<QRgb, int> counts;
  for (int y = 0; y < ink.image.height(); ++y) {
    for (int x = 0; x < ink.image.width(); ++x) ++counts[ink.image.pixel(x, y)];
  }
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      ink.background = it.key();
    }
  }
  for (int y = 0; y < ink.image.height(); ++y) {
    for (int x = 0; x < ink.image.width(); ++x) {
      if (ink.inked(x, y)) ink.box |= QRect(ink.origin.x() + x, ink.origin.y() + y, 1, 1);
    }
  }
  return ink;
}

inline QRect inWindow(const QWidget* w, const QRect& r) { return QRect(w->mapTo(w->window(), r.topLeft()), r.size()); }
inline QRect inWindow(const QWidget* w) { return inWindow(w, w->rect()); }

// Where the grabs go: <build>/screens.
inline QString screensDir() { return QDir(zentrel::test::binDir()).absoluteFilePath(QStringLiteral("../screens")); }

// Clicks the second row of the list in `root` (the first entry under the
// group row, of a list of two rows) and gives the entry page that opens for
// it; null (with a failed expectation) when there is none.
inline EntryDetailsScreen* openFirstEntry(QWidget* root) {
  auto* view = root->findChild<password_list::PasswordListView*>();
  EXPECT_NE(view, nullptr);
  if (!view) return nullptr;
  EXPECT_TRUE(test::waitUntil([&]() { return view->model() && view->model()->rowCount() == 2; }));
  if (!view->model() || view->model()->rowCount() < 2) return nullptr;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                    view->visualRect(view->model()->index(1, 0)).center());
  EntryDetailsScreen* page = nullptr;
  EXPECT_TRUE(test::waitUntil([&]() { return (page = root->findChild<EntryDetailsScreen*>()) != nullptr; }));
  return page;
}

}  // namespace zentrel::looktest
