// Texts wrap inside their pane: in two panes, in every language of the
// catalog and at several text sizes, every subtitle of the preferences (that
// of "Dynamically load Icons" in Hebrew among them) stands within the pane,
// none of its letters cut off at an edge.

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>

#include <gtest/gtest.h>

#include "app/ui/screens/preferences/preferences_screen.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

TEST(TextInPane, PreferencesWrapInsideTheListPaneInEveryLanguage) {
  LookScope look(Look::light);
  Harness h;
  h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
  h.show(MainAppScaffold::route(), QSize(1000, 700));
  ASSERT_TRUE(h.scaffold()->isTwoPane());
  Navigator* pane = h.tablet()->listNavigator();
  pane->push(PreferencesScreen::route());
  ASSERT_TRUE(waitUntil([&]() { return !pane->findChildren<PreferenceCheckTile*>().isEmpty(); }));
  QWidget* top = h.window->window.get();
  const QStringList languages = {"he", "ar", "de", "es", "et", "fi", "fr", "id", "it", "lt", "nl", "pa",
                                 "pl", "pt", "pt_BR", "ru", "si", "sk", "tr", "uk", "en"};
  for (const QString& language : languages) {
    SCOPED_TRACE(language.toStdString());
    LookScope::setLocale(language);
    processEvents();
    // Widths and text sizes where a line's last letter reaches the edge.
    for (int step = 0; step < 10; ++step) {
      const int width = 1000 + (step % 2) * 37;
      const double scale = 0.8 + 0.1 * (step / 2);
      SCOPED_TRACE(width);
      SCOPED_TRACE(scale);
      applyTheme(*qApp, zentrelLightTheme(), scale);
      top->resize(width, 700);
      processEvents();
      QScrollArea* scroll = nullptr;
      for (auto* s : pane->findChildren<QScrollArea*>()) {
        if (s->isVisible() && s->widget() && !s->widget()->findChildren<PreferenceCheckTile*>().isEmpty()) scroll = s;
      }
      ASSERT_NE(scroll, nullptr);
      const QRect paneRect = inWindow(scroll->viewport());
      EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "the page is wider than its pane";
      for (PreferenceCheckTile* tile : scroll->widget()->findChildren<PreferenceCheckTile*>()) {
        QLabel* subtitle = tile->subtitleLabel();
        if (!tile->isVisible() || !subtitle->isVisible()) continue;
        SCOPED_TRACE(subtitle->text().toStdString());
        const QRect text = inWindow(subtitle, subtitle->contentsRect());
        EXPECT_TRUE(paneRect.contains(text)) << "beyond its pane";
        EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width())) << "cut below";
        // No letter is cut off: the ink keeps clear of the label's edges
        // (past which nothing is drawn), also where the lines end (the
        // left edge for a text read right to left).
        const QRect whole = inWindow(subtitle);
        const Ink ink = inkIn(top, whole);
        ASSERT_FALSE(ink.box.isNull());
        EXPECT_GT(ink.box.left(), whole.left()) << "a letter runs into the label's left edge";
        EXPECT_LT(ink.box.right(), whole.right()) << "a letter runs into the label's right edge";
        EXPECT_GT(ink.box.left(), paneRect.left() + 8);
        EXPECT_LT(ink.box.right(), paneRect.right() - 8);
      }
    }
  }
  applyTheme(*qApp, zentrelLightTheme());
  h.window.reset();
}

}  // namespace
}  // namespace zentrel
