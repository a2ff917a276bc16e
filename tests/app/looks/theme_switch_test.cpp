// A theme switch while an entry is open repaints what is already shown: the
// entry page's header and fields and the panes take the new theme's colours
// at once, through the keyboard shortcut and through the settings (what the
// preferences write).

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/password_list_view.h"
#include "app/zentrel_app.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

bool darkColor(const QColor& c) { return c.lightness() < 80; }
bool lightColor(const QColor& c) { return c.lightness() > 170; }

struct Shown {
  test::PaintedColors title;
  test::PaintedColors field;
  test::PaintedColors detailPane;
};

TEST(ThemeSwitchTest, AnOpenEntryTakesTheNewThemeAtOnce) {
  LookScope look(Look::light);
  Harness h;
  h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
  NavigatorKey key;
  ZentrelApp app(h.h.deps.env, h.h.deps.deps, key, false);
  app.resize(1000, 700);
  app.show();
  processEvents();
  app.navigator()->push(MainAppScaffold::route());
  processEvents();
  EntryDetailsScreen* page = openFirstEntry(&app);
  ASSERT_NE(page, nullptr);
  auto* view = app.findChild<password_list::PasswordListView*>();
  processEvents();

  const auto shown = [&]() {
    processEvents();
    auto* title = page->findChild<QLabel*>(QStringLiteral("appBarTitle"));
    EntryField* row = page->rowFor(QStringLiteral("UserName"));
    auto* editor = row ? row->findChild<QPlainTextEdit*>() : nullptr;
    EXPECT_NE(title, nullptr);
    EXPECT_NE(editor, nullptr);
    return Shown{test::paintedColors(title), editor ? test::paintedColors(editor->viewport()) : test::PaintedColors{},
                 test::paintedColors(page)};
  };
  const auto expectLook = [&](bool dark) {
    const Shown s = shown();
    for (const auto& [what, colors] : {std::pair{"title", s.title}, std::pair{"user name", s.field}}) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(colors.text.has_value());
      EXPECT_TRUE(dark ? darkColor(colors.background) : lightColor(colors.background))
          << colors.background.name().toStdString();
      EXPECT_TRUE(dark ? lightColor(*colors.text) : darkColor(*colors.text)) << colors.text->name().toStdString();
      EXPECT_GE(test::contrastRatio(*colors.text, colors.background), 4.5);
    }
    EXPECT_TRUE(dark ? darkColor(s.detailPane.background) : lightColor(s.detailPane.background))
        << s.detailPane.background.name().toStdString();
    const QStringList failures = test::checkContrast(app.navigator()->currentRoute()->widget(), QStringLiteral("/main"));
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
  };
  // The preferences chose the light theme; Ctrl+] moves to the next one.
  test::wait(h.h.appDataBloc().update([](AppDataBuilder& b, const AppData&) { b.theme() = AppDataTheme::light; }));
  processEvents();
  expectLook(false);

  view->setFocus();
  QTest::keyClick(view, Qt::Key_BracketRight, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([]() { return currentTheme().isDarkTheme(); }));
  expectLook(true);

  // Back to light, as the preferences write it.
  test::wait(h.h.appDataBloc().update([](AppDataBuilder& b, const AppData&) { b.theme() = AppDataTheme::light; }));
  ASSERT_TRUE(waitUntil([]() { return !currentTheme().isDarkTheme(); }));
  expectLook(false);
}

}  // namespace
}  // namespace zentrel
