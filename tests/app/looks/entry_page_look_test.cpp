// The entry page of the two-pane layout as the user sees it: its menu leads
// with "Delete" and goes on with the shared entries, its attachment names
// take a new theme at once, the icon picker fits the window it opens over,
// and the "Present" backdrop is square where no compositor blends its
// corners.

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/entry_details/full_screen_hud.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// The main scaffold in a window of that size, the entry "Alpha" open in the
// detail pane.
struct EntryPage : Harness {
  KdbxOpenedFile file;
  std::shared_ptr<kdbx::KdbxEntry> alpha;
  EntryDetailsScreen* page = nullptr;

  explicit EntryPage(const std::function<void(kdbx::KdbxEntry&)>& fill = nullptr, QSize size = QSize(1000, 700))
      : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}))) {
    alpha = entry(file, QStringLiteral("Alpha"));
    if (fill) fill(*alpha);
    show(MainAppScaffold::route(), size);
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    page = openFirstEntry(nav().currentRoute()->widget());
    processEvents();
  }
};

TEST(EntryPageLookTest, TheMenuHoldsDeleteThenTheSharedEntries) {
  LookScope look(Look::light);
  EntryPage e;
  ASSERT_NE(e.page, nullptr);
  auto* button = e.page->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"));
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  QMenu* menu = e.page->overflowMenu();
  ASSERT_EQ(button->menu(), menu);
  emit menu->aboutToShow();
  QStringList shown;
  for (QAction* a : menu->actions()) {
    if (a->isVisible()) shown << (a->isSeparator() ? QStringLiteral("-") : a->text().remove(QLatin1Char('&')));
  }
  // "Delete", then the shared entries with the open database's own.
  std::vector<AppBarMenuEntry> shared =
      AppBarMenu::createDefaultPopupMenuItems(e.page, AppBarMenu::currentOpenedFiles(e.page));
  QMenu expected;
  AppBarMenu::fillMenu(&expected, shared);
  QStringList sharedTexts;
  for (QAction* a : expected.actions()) {
    if (a->isVisible()) sharedTexts << (a->isSeparator() ? QStringLiteral("-") : a->text().remove(QLatin1Char('&')));
  }
  ASSERT_GE(sharedTexts.size(), 5);
  EXPECT_EQ(shown, QStringList{QStringLiteral("Delete")} + sharedTexts) << shown.join(" | ").toStdString();
  EXPECT_TRUE(sharedTexts.contains(QStringLiteral("Preferences"))) << sharedTexts.join(" | ").toStdString();
  EXPECT_TRUE(sharedTexts.contains(QStringLiteral("About"))) << sharedTexts.join(" | ").toStdString();

  // The shared entries act from here: "Preferences" opens its page.
  QAction* preferences = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text().remove(QLatin1Char('&')) == QLatin1String("Preferences")) preferences = a;
  }
  ASSERT_NE(preferences, nullptr);
  preferences->trigger();
  ASSERT_TRUE(waitUntil([&]() {
    for (Navigator* n : e.window->window->findChildren<Navigator*>()) {
      if (n->currentRoute() && n->currentRoute()->name() == QLatin1String("/preferences")) return true;
    }
    return false;
  })) << e.routes().join(", ").toStdString();
}

bool darkColor(const QColor& c) { return c.lightness() < 80; }
bool lightColor(const QColor& c) { return c.lightness() > 170; }

TEST(EntryPageLookTest, AttachmentNamesTakeANewThemeAtOnce) {
  LookScope look(Look::light);
  EntryPage e([](kdbx::KdbxEntry& entry) { entry.createBinary(QByteArray("some notes"), QStringLiteral("notes.txt")); });
  ASSERT_NE(e.page, nullptr);
  QPushButton* row = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    for (auto* b : e.page->findChildren<QPushButton*>(QStringLiteral("attachment"))) {
      if (b->property("attachmentName").toString() == QLatin1String("notes.txt") && b->isVisible()) row = b;
    }
    return row != nullptr;
  }));
  e.page->findChild<QScrollArea*>()->ensureWidgetVisible(row);
  const auto expectLook = [&](bool dark) {
    processEvents();
    const test::PaintedColors colors = test::paintedColors(row);
    ASSERT_TRUE(colors.text.has_value()) << "nothing painted";
    EXPECT_TRUE(dark ? darkColor(colors.background) : lightColor(colors.background))
        << colors.background.name().toStdString();
    EXPECT_TRUE(dark ? lightColor(*colors.text) : darkColor(*colors.text)) << colors.text->name().toStdString();
    EXPECT_GE(test::contrastRatio(*colors.text, colors.background), 4.5)
        << colors.text->name().toStdString() << " on " << colors.background.name().toStdString();
    // The row's name and size are what it shows.
    EXPECT_TRUE(row->text().startsWith(QStringLiteral("notes.txt\n")));
  };
  {
    SCOPED_TRACE("light");
    expectLook(false);
  }
  applyTheme(*qApp, zentrelDarkTheme());
  {
    SCOPED_TRACE("dark");
    expectLook(true);
  }
  applyTheme(*qApp, zentrelLightTheme());
  {
    SCOPED_TRACE("light again");
    expectLook(false);
  }
}

TEST(EntryPageLookTest, TheIconPickerIsSizedFromTheWindow) {
  LookScope look(Look::light);
  EntryPage e;
  ASSERT_NE(e.page, nullptr);
  auto* card = e.page->findChild<IconSelectorFormField*>(QStringLiteral("entryIconField"));
  ASSERT_NE(card, nullptr);
  QTest::mouseClick(card, Qt::LeftButton);
  IconSelectorDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    dialog = e.window->window->findChild<IconSelectorDialog*>();
    return dialog && dialog->isVisible();
  }));
  processEvents();
  // The columns the grid shows: the distinct left edges of its tiles.
  QSet<int> lefts;
  for (QToolButton* tile : dialog->selector()->tiles()) {
    if (tile->isVisibleTo(dialog)) lefts.insert(tile->mapTo(dialog, QPoint(0, 0)).x());
  }
  EXPECT_EQ(lefts.size(), 10);
  // The dialog lies inside the window it opens over.
  QWidget* window = e.window->window.get();
  const QRect windowRect(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QRect dialogRect(dialog->mapToGlobal(QPoint(0, 0)), dialog->size());
  EXPECT_TRUE(windowRect.contains(dialogRect))
      << "dialog " << dialogRect.width() << "x" << dialogRect.height() << " in a " << window->width() << "x"
      << window->height() << " window";
  QTest::keyClick(dialog, Qt::Key_Escape);
  processEvents();
}

TEST(EntryPageLookTest, ThePresentBackdropIsSquareWithoutACompositor) {
  LookScope look(Look::light);
  EntryPage e([](kdbx::KdbxEntry& entry) {
    entry.setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("Tr0ub4dor")));
  });
  ASSERT_NE(e.page, nullptr);
  EntryField* row = e.page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(row, nullptr);
  auto* present = row->findChild<QToolButton*>(QStringLiteral("showProtectedButton"));
  ASSERT_NE(present, nullptr);
  QTest::mouseClick(present, Qt::LeftButton);
  QPointer<FullScreenHud> hud;
  ASSERT_TRUE(waitUntil([&]() {
    hud = e.window->window->findChild<FullScreenHud*>();
    return hud && hud->isVisible();
  }));
  processEvents();
  // Neither offscreen nor a bare X server blends see-through pixels: the
  // corners show the backdrop like the middle of its edges, not a hole.
  const QImage shot = hud->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(shot.isNull());
  const int w = shot.width();
  const int h = shot.height();
  const QRgb edge = shot.pixel(w / 2, 0);
  EXPECT_GT(qAlpha(edge), 0);
  for (const QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1),
                              QPoint(2, 2), QPoint(w - 3, h - 3)}) {
    SCOPED_TRACE(::testing::Message() << corner.x() << "," << corner.y());
    EXPECT_EQ(shot.pixel(corner), edge) << QColor::fromRgba(shot.pixel(corner)).name(QColor::HexArgb).toStdString()
                                        << " beside " << QColor::fromRgba(edge).name(QColor::HexArgb).toStdString();
  }
  QTest::mouseClick(hud, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&]() { return !hud || !hud->isVisible(); }));
}

}  // namespace
}  // namespace zentrel
