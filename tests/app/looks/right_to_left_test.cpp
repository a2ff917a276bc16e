// Right to left the pages are mirrored as the user sees them, measured on the
// painted pixels: the credentials form's label, header and message start at
// the right edge, the back arrow stands at the right and points right, list
// rows start with their icon at the right and end with the group path at the
// left, field menus open under their button lined up with its right edge, and
// the texts come from the chosen language's catalog.

#include <algorithm>
#include <cstdlib>

#include <QAction>
#include <QHash>
#include <QImage>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/password_input_field.h"
#include "base/async.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// True when the glyph's tallest column lies right of its middle: an arrow
// pointing right (its head is the tall part).
bool pointsRight(const Ink& ink) {
  int bestColumn = -1;
  int bestHeight = -1;
  for (int x = 0; x < ink.image.width(); ++x) {
    int count = 0;
    for (int y = 0; y < ink.image.height(); ++y) count += ink.inked(x, y) ? 1 : 0;
    if (count > bestHeight) {
      bestHeight = count;
      bestColumn = x;
    }
  }
  return ink.origin.x() + bestColumn > ink.box.center().x();
}

class RightToLeftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    look = std::make_unique<LookScope>(Look::rightToLeft);
    path = h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha"), QStringLiteral("Beta")});
    h.dbs.cli.run({QStringLiteral("mkdir"), QStringLiteral("-q"), path, QStringLiteral("Work")}, QByteArray("pw\n"));
    h.dbs.cli.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("w-user"), path,
                   QStringLiteral("Work/Gamma")},
                  QByteArray("pw\n"));
    locked = h.database(QStringLiteral("Locked"), {});
    h.show(SelectFileScreen::route(), QSize(1000, 700));
    processEvents();
  }
  void TearDown() override {
    h.window.reset();
    look.reset();
  }
  QWidget* window() { return h.window->window.get(); }
  QWidget* push(RoutePtr route) {
    h.nav().push(route);
    processEvents();
    EXPECT_TRUE(waitUntil([&]() { return route->widget() && route->widget()->isVisible(); }));
    processEvents();
    return route->widget();
  }
  // The credentials page of the locked database showing "Invalid password".
  QWidget* refusedCredentials() {
    QWidget* page = push(CredentialsScreen::route(std::make_shared<FileSourceLocal>(locked, AppDataBloc::createUuid())));
    auto* screen = qobject_cast<CredentialsScreen*>(page);
    EXPECT_NE(screen, nullptr);
    if (!screen) return nullptr;
    auto* password = page->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    password->setFocus();
    QTest::keyClicks(password, QStringLiteral("wrong"));
    click(page->findChild<QPushButton*>(QStringLiteral("continue")));
    EXPECT_TRUE(waitUntil([&]() { return !screen->isUnlockPending(); }));
    processEvents();
    return page;
  }

  std::unique_ptr<LookScope> look;
  Harness h;
  QString path;
  QString locked;
};

TEST_F(RightToLeftTest, CredentialsFormStartsAtTheRightEdge) {
  QWidget* page = refusedCredentials();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->isRightToLeft());
  auto* error = page->findChild<QLabel*>(QStringLiteral("masterPasswordError"));
  ASSERT_TRUE(error && error->isVisible());
  ASSERT_FALSE(error->text().isEmpty());

  // Each text ends at the right edge of its line, which spans the form.
  for (const char* name : {"credentialLabel", "fileName", "masterPasswordLabel", "masterPasswordError"}) {
    SCOPED_TRACE(name);
    auto* label = page->findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_NE(label, nullptr);
    const QRect line = inWindow(label, label->contentsRect());
    const Ink ink = inkIn(window(), line);
    ASSERT_FALSE(ink.box.isNull()) << label->text().toStdString();
    EXPECT_LE(line.right() - ink.box.right(), 4) << "text ends at x=" << ink.box.right() << " in " << line.left()
                                                 << ".." << line.right();
    EXPECT_GT(ink.box.left(), line.center().x()) << "a short text keeps to the right half";
  }

  // The field: what is typed starts at the right, the eye stands at the
  // field's other end (the left), both inside the field.
  auto* field = page->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(field, nullptr);
  QWidget* eye = nullptr;
  for (QToolButton* b : field->findChildren<QToolButton*>()) {
    if (b->defaultAction() && b->defaultAction()->objectName() == QStringLiteral("revealPassword")) eye = b;
  }
  ASSERT_NE(eye, nullptr);
  const QRect fieldRect = inWindow(field);
  EXPECT_LT(inWindow(eye).center().x(), fieldRect.center().x());
  const QRect textHalf(fieldRect.center().x(), fieldRect.top() + 4, fieldRect.width() / 2 - 4, fieldRect.height() - 8);
  EXPECT_FALSE(inkIn(window(), textHalf).box.isNull()) << "the hidden password's dots at the right";
}

// The back arrow in both reading directions: where it stands in the bar and
// where it points.
TEST(BackArrowTest, PointsAgainstTheReadingDirection) {
  struct Case {
    Look look;
    bool atRight;
  };
  for (const Case& c : {Case{Look::light, false}, Case{Look::rightToLeft, true}}) {
    SCOPED_TRACE(test::lookName(c.look).toStdString());
    LookScope look(c.look);
    Harness h;
    h.show(SelectFileScreen::route(), QSize(800, 600));
    h.nav().push(CreateFile::route());
    ASSERT_TRUE(waitUntil([&]() { return h.nav().currentRoute()->widget() && h.nav().currentRoute()->widget()->isVisible(); }));
    processEvents();
    QWidget* page = h.nav().currentRoute()->widget();
    auto* bar = page->findChild<AppBar*>();
    ASSERT_NE(bar, nullptr);
    QToolButton* back = bar->backButton();
    ASSERT_TRUE(back->isVisible());
    EXPECT_EQ(inWindow(back).center().x() > inWindow(bar).center().x(), c.atRight);
    const Ink ink = inkIn(h.window->window.get(), inWindow(back).adjusted(4, 4, -4, -4));
    ASSERT_FALSE(ink.box.isNull());
    EXPECT_EQ(pointsRight(ink), c.atRight);
    h.window.reset();
  }
}

TEST_F(RightToLeftTest, ListRowsAreMirrored) {
  const KdbxOpenedFile file = h.open(path);
  QWidget* main = push(MainAppScaffold::route());
  auto* view = main->findChild<password_list::PasswordListView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 4; }));
  processEvents();
  using Tile = password_list::PasswordEntryTile;
  const QImage shot = window()->grab().toImage();
  for (int row = 1; row < view->model()->rowCount(); ++row) {
    const QModelIndex index = view->model()->index(row, 0);
    const QString title = index.data(Qt::DisplayRole).toString();
    SCOPED_TRACE(row);
    const QRect r = inWindow(view->viewport(), view->visualRect(index));
    // The database's stripe at the right edge, none at the left.
    const int y = r.center().y();
    EXPECT_NE(shot.pixel(r.right() - 1, y), shot.pixel(r.right() - Tile::kBorderWidth - 4, y));
    EXPECT_EQ(shot.pixel(r.left() + 1, y), shot.pixel(r.left() + Tile::kBorderWidth + 4, y));
    // The icon at the right end, nothing where it stands left to right.
    const QRect iconAtRight(r.right() - Tile::kBorderWidth - 12 - Tile::kIconSize, r.top() + 8, Tile::kIconSize + 1,
                            r.height() - 16);
    const QRect iconAtLeft(r.left() + Tile::kBorderWidth + 12, r.top() + 8, Tile::kIconSize, r.height() - 16);
    EXPECT_FALSE(inkIn(window(), iconAtRight).box.isNull());
    // The texts end where the icon's gap begins.
    const int textRight = iconAtRight.left() - 16;
    const QRect textBand(r.left(), r.top(), textRight - r.left() + 1, r.height());
    const Ink texts = inkIn(window(), textBand);
    ASSERT_FALSE(texts.box.isNull());
    EXPECT_LE(textRight - texts.box.right(), 3);
    const bool inGroup = row == 3 || title.contains(QStringLiteral("Gamma"));
    if (!inGroup) {
      EXPECT_TRUE(inkIn(window(), iconAtLeft).box.isNull()) << "short texts leave the left end empty";
    } else {
      // The group path stands at the left end of the bottom line.
      const QRect leftEnd(r.left() + Tile::kBorderWidth + 12, r.top() + r.height() * 2 / 3, 40, r.height() / 3 - 4);
      EXPECT_FALSE(inkIn(window(), leftEnd).box.isNull()) << "the group path at the left";
    }
  }
}

TEST_F(RightToLeftTest, FieldMenuOpensUnderItsButtonInsideTheWindow) {
  // One pane, away from the screen's left edge: a menu flowing to the left
  // from the button would still fit the screen, but not the window. It
  // opens toward the right instead, from the button's left edge.
  window()->setGeometry(200, 40, 600, 700);
  processEvents();
  const KdbxOpenedFile file = h.open(path);
  QWidget* main = push(MainAppScaffold::route());
  auto* view = main->findChild<password_list::PasswordListView*>();
  ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 4; }));
  const QModelIndex first = view->model()->index(1, 0);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(first).center());
  ASSERT_TRUE(waitUntil([&]() { return main->findChild<EntryDetailsScreen*>() != nullptr; }));
  processEvents();
  QToolButton* button = nullptr;
  for (QToolButton* b : main->findChild<EntryDetailsScreen*>()->findChildren<QToolButton*>(QStringLiteral("fieldMenuButton"))) {
    if (b->isVisible()) {
      button = b;
      break;
    }
  }
  ASSERT_NE(button, nullptr);
  click(button);
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu && menu->isVisible();
  }));
  const QPoint buttonTopLeft = button->mapToGlobal(QPoint(0, 0));
  ASSERT_LT(buttonTopLeft.x() + button->width() - menu->width(), window()->geometry().left());
  EXPECT_TRUE(menu->isRightToLeft());
  EXPECT_TRUE(window()->geometry().contains(menu->geometry()));
  EXPECT_NEAR(menu->geometry().left(), buttonTopLeft.x(), 2);
  EXPECT_NEAR(menu->geometry().top(), buttonTopLeft.y() + 32, 2);
  menu->close();
}

// A page already open follows a change of language at once: its labels go
// to the other side and the back arrow turns round.
TEST(RightToLeftLanguageTest, OpenPagesFollowALanguageChange) {
  LookScope look(Look::light);
  Harness h;
  const QString locked = h.database(QStringLiteral("Locked"), {});
  h.show(SelectFileScreen::route(), QSize(800, 600));
  h.nav().push(CredentialsScreen::route(std::make_shared<FileSourceLocal>(locked, AppDataBloc::createUuid())));
  ASSERT_TRUE(waitUntil([&]() { return h.nav().currentRoute()->widget() && h.nav().currentRoute()->widget()->isVisible(); }));
  processEvents();
  QWidget* page = h.nav().currentRoute()->widget();
  QWidget* top = h.window->window.get();
  auto* label = page->findChild<QLabel*>(QStringLiteral("masterPasswordLabel"));
  QToolButton* back = page->findChild<AppBar*>()->backButton();
  ASSERT_TRUE(label && back->isVisible());
  struct Step {
    const char* locale;
    bool atRight;
  };
  for (const Step& step : {Step{"ar", true}, Step{"en", false}}) {
    SCOPED_TRACE(step.locale);
    LookScope::setLocale(QString::fromLatin1(step.locale));
    processEvents();
    const QRect line = inWindow(label, label->contentsRect());
    const Ink text = inkIn(top, line);
    ASSERT_FALSE(text.box.isNull());
    EXPECT_EQ(text.box.center().x() > line.center().x(), step.atRight);
    EXPECT_EQ(inWindow(back).center().x() > top->width() / 2, step.atRight);
    EXPECT_EQ(pointsRight(inkIn(top, inWindow(back).adjusted(4, 4, -4, -4))), step.atRight);
  }
  h.window.reset();
}

// The chosen language reaches the catalog and the toolkit's own texts, and
// the window reads right to left.
TEST(RightToLeftLanguageTest, TextsComeFromTheChosenLanguage) {
  struct Case {
    const char* locale;
    // Letters of the language's script that the texts must show.
    char16_t from;
    char16_t to;
    bool catalogHasTexts;
  };
  for (const Case& c : {Case{"ar", 0x0600, 0x06FF, false}, Case{"he", 0x0590, 0x05FF, true}}) {
    SCOPED_TRACE(c.locale);
    LookScope look(Look::rightToLeft);
    LookScope::setLocale(QString::fromLatin1(c.locale));
    processEvents();
    auto* host = LocalizationsHost::find(qApp);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->locale().languageCode, QString::fromLatin1(c.locale));
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    const auto inScript = [&](const QString& text) {
      return std::any_of(text.cbegin(), text.cend(), [&](QChar ch) { return ch.unicode() >= c.from && ch.unicode() <= c.to; });
    };

    Harness h;
    const QString locked = h.database(QStringLiteral("Locked"), {});
    h.show(CredentialsScreen::route(std::make_shared<FileSourceLocal>(locked, AppDataBloc::createUuid())), QSize(800, 600));
    QWidget* page = h.nav().currentRoute()->widget();
    ASSERT_TRUE(waitUntil([&]() { return page->isVisible(); }));
    EXPECT_TRUE(page->isRightToLeft());
    const QString label = Harness::labelText(page, "masterPasswordLabel");
    EXPECT_EQ(label, host->localizations().masterPasswordInputLabel());
    // The Arabic catalog holds the English texts; the Hebrew one its own.
    EXPECT_EQ(inScript(label), c.catalogHasTexts) << label.toStdString();
    EXPECT_EQ(inScript(Harness::labelText(page, "credentialLabel")), c.catalogHasTexts);

    // A message box's standard button reads in the language either way.
    fireAndForget(DialogUtils::showErrorDialog(page, QStringLiteral("Error"), QStringLiteral("Something failed.")));
    ASSERT_TRUE(waitUntil([&]() { return h.dialog() != nullptr; }));
    auto* ok = h.dialog()->findChild<QPushButton*>(QStringLiteral("ok"));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(inScript(ok->text())) << ok->text().toStdString();
    h.dialog()->reject();
    processEvents();
    h.window.reset();
  }
}

}  // namespace
}  // namespace zentrel
