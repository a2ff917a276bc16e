// The empty detail pane ("Select a password.") follows a switch of the theme
// while it is shown: Light to Dark gives it the dark layout (the caption
// under the name, the room above and below) exactly as a pane made in the
// dark theme has it, and Dark to Light takes that away again.

#include <QLabel>

#include <gtest/gtest.h>

#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

struct EmptyPane {
  QWidget* pane = nullptr;
  QLabel* caption = nullptr;
  QWidget* logo = nullptr;
  QWidget* select = nullptr;
};

EmptyPane emptyPaneOf(Harness& h) {
  EmptyPane p;
  p.pane = h.detail()->findChild<QWidget*>(QStringLiteral("emptyState"));
  if (!p.pane) return p;
  p.caption = p.pane->findChild<QLabel*>(QStringLiteral("emptyStateCaption"));
  p.logo = p.pane->findChild<QWidget*>(QStringLiteral("logo"));
  p.select = p.pane->findChild<QWidget*>(QStringLiteral("selectPassword"));
  return p;
}

// Where the logo and "Select a password." stand in a pane made in the look.
std::pair<int, int> placesMadeIn(Look look) {
  LookScope scope(look);
  Harness h;
  h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
  h.show(MainAppScaffold::route(), QSize(1000, 700));
  const EmptyPane p = emptyPaneOf(h);
  EXPECT_TRUE(p.pane && p.logo && p.select);
  if (!p.pane || !p.logo || !p.select) return {};
  const std::pair<int, int> out{p.logo->y(), p.select->y()};
  h.window.reset();
  return out;
}

TEST(EmptyPaneTheme, ALiveSwitchGivesTheEmptyDetailPaneTheLayoutOfTheNewTheme) {
  const auto light = placesMadeIn(Look::light);
  const auto dark = placesMadeIn(Look::dark);
  ASSERT_LT(light.first, dark.first) << "the dark layout has room above the logo";

  LookScope scope(Look::light);
  Harness h;
  h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
  h.show(MainAppScaffold::route(), QSize(1000, 700));
  ASSERT_TRUE(h.scaffold()->isTwoPane());
  const EmptyPane p = emptyPaneOf(h);
  ASSERT_TRUE(p.pane && p.caption && p.logo && p.select);
  EXPECT_FALSE(p.caption->isVisible());
  for (const Look look : {Look::dark, Look::light, Look::dark}) {
    const bool isDark = look == Look::dark;
    SCOPED_TRACE(isDark ? "to dark" : "to light");
    applyTheme(*qApp, isDark ? zentrelDarkTheme() : zentrelLightTheme());
    processEvents();
    EXPECT_EQ(emptyPaneOf(h).pane, p.pane) << "the same pane, not a new one";
    EXPECT_EQ(p.caption->isVisible(), isDark);
    if (isDark) {
      EXPECT_EQ(p.caption->text(), QStringLiteral("password manager, open source, available on all platforms."));
    }
    const auto expected = isDark ? dark : light;
    EXPECT_EQ(p.logo->y(), expected.first);
    EXPECT_EQ(p.select->y(), expected.second);
    // The pane's colour is the new theme's.
    EXPECT_EQ(p.pane->palette().color(QPalette::Base), qApp->palette().color(QPalette::Base));
  }
  h.window.reset();
}

}  // namespace
}  // namespace zentrel
