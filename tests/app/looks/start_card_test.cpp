// The start screen's "Create New File" card in the running application: the
// same colour, a shade darker than the theme's primary, on the first start
// screen of a run (built before the settings brought the theme) and on the
// start screen shown after a database was open.

#include <QPointer>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/zentrel_app.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// The fill of the card as the window painted it: left of its glyph and its
// label, clear of its rounded corners.
QColor cardFill(SelectFileScreen* screen) {
  processEvents();
  auto* card = screen->findChild<SelectFileAction*>(QStringLiteral("createNewFile"));
  EXPECT_NE(card, nullptr);
  if (!card) return {};
  EXPECT_TRUE(card->isVisible());
  const QRect area = inWindow(card, QRect(3, card->height() / 2 - 4, 4, 8));
  return QColor::fromRgb(inkIn(card->window(), area).background);
}

SelectFileScreen* shownStartScreen(ZentrelApp& app) {
  Route* r = app.navigator()->currentRoute();
  return r ? qobject_cast<SelectFileScreen*>(r->widget()) : nullptr;
}

TEST(StartCardTest, CreateNewFileHasOneColourOnTheFirstStartScreenAndAfterADatabaseWasOpen) {
  Harness h;
  const QString path = h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")});
  NavigatorKey key;
  ZentrelApp app(h.h.deps.env, h.h.deps.deps, key, false);
  app.resize(1000, 700);
  app.show();
  ASSERT_TRUE(waitUntil([&]() { return shownStartScreen(app) != nullptr; }));
  // The settings have brought the light theme.
  const QColor primary = zentrelLightTheme().palette.color(QPalette::Highlight);
  ASSERT_TRUE(waitUntil([&]() { return qApp->palette().color(QPalette::Highlight) == primary; }));
  QPointer<SelectFileScreen> first = shownStartScreen(app);
  const QColor atFirst = cardFill(first);

  const KdbxOpenedFile file = h.open(path);
  app.navigator()->push(MainAppScaffold::route());
  processEvents();
  test::wait(h.h.bloc().closeAllFiles(true));
  SelectFileScreen::navigate(app.navigator());
  ASSERT_TRUE(waitUntil([&]() { return shownStartScreen(app) && shownStartScreen(app) != first.data(); }));
  const QColor afterwards = cardFill(shownStartScreen(app));

  // The primary colour with its lightness lowered by a tenth.
  const QColor hsl = primary.toHsl();
  const QColor darker =
      QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), std::max(0.0, hsl.lightnessF() - 0.1)).toRgb();
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
  };
  EXPECT_TRUE(near(atFirst, darker)) << "first start: " << atFirst.name().toStdString() << ", theme's "
                                     << darker.name().toStdString();
  EXPECT_TRUE(near(afterwards, darker)) << "after a database: " << afterwards.name().toStdString() << ", theme's "
                                        << darker.name().toStdString();
  EXPECT_TRUE(near(atFirst, afterwards)) << atFirst.name().toStdString() << " then " << afterwards.name().toStdString();
}

}  // namespace
}  // namespace zentrel
