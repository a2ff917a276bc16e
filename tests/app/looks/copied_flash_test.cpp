// The "Copied." flash of an entry field row shows one text at a time: while
// it runs, the row's own texts ("Protected field. Click to reveal.") do not
// show through it; once it has gone, they are back.

#include <QMenu>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/password_list_view.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// How the row looks (window pixels over the row): the colour painted most,
// and how many pixels are darker or lighter than it.
struct RowPixels {
  QColor fill;
  int darker = 0;
  int lighter = 0;
};

RowPixels rowPixels(QWidget* row) {
  QWidget* win = row->window();
  const QImage image = win->grab(QRect(row->mapTo(win, QPoint(0, 0)), row->size())).toImage();
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  QRgb most = 0;
  int best = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > best) {
      best = it.value();
      most = it.key();
    }
  }
  RowPixels out{QColor::fromRgb(most)};
  const int fill = out.fill.lightness();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const int l = image.pixelColor(x, y).lightness();
      out.darker += l < fill - 20;
      out.lighter += l > fill + 20;
    }
  }
  return out;
}

TEST(CopiedFlashTest, TheFlashHidesTheRowsTextsWhileItShows) {
  LookScope look(Look::light);
  Harness h;
  KdbxOpenedFile file = h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
  h.entry(file, QStringLiteral("Alpha"))
      ->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("secret")));
  h.show(MainAppScaffold::route(), QSize(1000, 700));
  ASSERT_TRUE(QTest::qWaitForWindowActive(h.window->window.get()));
  QWidget* main = h.nav().currentRoute()->widget();
  auto* view = main->findChild<password_list::PasswordListView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 2; }));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                    view->visualRect(view->model()->index(1, 0)).center());
  EntryDetailsScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&]() { return (page = main->findChild<EntryDetailsScreen*>()) != nullptr; }));
  processEvents();
  EntryField* row = page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(row->showsObscuredEditor());
  const RowPixels before = rowPixels(row);
  ASSERT_GT(before.darker, 30) << "the row's texts are not drawn";

  // "Copy" from the row's menu.
  QTest::mouseClick(row->menuButton(), Qt::LeftButton);
  QMenu* menu = row->menu();
  ASSERT_TRUE(waitUntil([&]() { return menu->isVisible(); }));
  QAction* copy = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text().remove(QLatin1Char('&')) == QLatin1String("Copy Field")) copy = a;
  }
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(copy).center());
  ASSERT_TRUE(waitUntil([&]() { return row->isHighlighting(); }));
  auto* flash = row->findChild<QWidget*>(QStringLiteral("highlightOverlay"));
  ASSERT_NE(flash, nullptr);
  auto* animation = flash->findChild<QVariantAnimation*>();
  ASSERT_NE(animation, nullptr);
  animation->pause();

  // While "Copied." shows, nothing of the row is seen through the flash:
  // only its fill and the lighter letters on it.
  for (const int ms : {0, 200, 400, 600}) {
    SCOPED_TRACE(ms);
    animation->setCurrentTime(ms);
    processEvents();
    const RowPixels during = rowPixels(row);
    EXPECT_EQ(during.darker, 0) << "the row shows through the fill " << during.fill.name().toStdString();
    EXPECT_GT(during.lighter, 20) << "no \"Copied.\" on the fill " << during.fill.name().toStdString();
  }
  animation->resume();
  ASSERT_TRUE(waitUntil([&]() { return !row->isHighlighting(); }, 3000));
  processEvents();
  EXPECT_EQ(rowPixels(row).darker, before.darker);
}

}  // namespace
}  // namespace zentrel
