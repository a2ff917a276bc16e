// Every main page in the three looks (light, dark, Arabic right to left in
// light): each visible text, field, button and row is readable against the
// pixels painted behind it, right-to-left pages start at the right edge, and
// a grab of every page is written for review.

#include <optional>

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/ui/screens/create_file.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/screens/select_file_screen/select_url_dialog.h"
#include "app/ui/widgets/password_input_field.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

class LooksTest : public ::testing::TestWithParam<Look> {
 protected:
  void SetUp() override {
    look = std::make_unique<LookScope>(GetParam());
    path = h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha"), QStringLiteral("Beta"),
                                                QStringLiteral("Gamma with a rather long title that needs room")});
    locked = h.database(QStringLiteral("Locked"), {});
    file.emplace(h.open(path));
    h.show(SelectFileScreen::route(), QSize(1000, 700));
    processEvents();
  }
  void TearDown() override {
    h.window.reset();
    look.reset();
  }

  // Pushes the route on the root navigator and answers its page (a dialog
  // route's dialog).
  QWidget* push(RoutePtr route) {
    h.nav().push(route);
    processEvents();
    EXPECT_TRUE(waitUntil([&]() { return route->widget() && route->widget()->isVisible(); }));
    processEvents();
    return route->widget();
  }
  void pop() {
    h.nav().maybePop();
    processEvents();
  }
  // Checks the page and writes its grab; failures are collected.
  void look_at(QWidget* page, const QString& route, const QString& layout = QStringLiteral("two-pane")) {
    ASSERT_NE(page, nullptr) << route.toStdString();
    processEvents();
    failures += test::checkPageLook(page, route, GetParam());
    EXPECT_FALSE(test::writePageGrab(page, screensDir(), GetParam(), layout, route).isEmpty()) << route.toStdString();
  }

  std::unique_ptr<LookScope> look;
  Harness h;
  QString path;
  QString locked;
  std::optional<KdbxOpenedFile> file;
  QStringList failures;
};

TEST_P(LooksTest, EveryPageIsReadable) {
  // The start screen with its recent file, once its first task is over.
  QWidget* start = h.nav().currentRoute()->widget();
  ASSERT_TRUE(waitUntil([&]() {
    auto* busy = start->findChild<QLabel*>(QStringLiteral("progressOverlayLabel"));
    return !busy || !busy->isVisible();
  }));
  look_at(start, QStringLiteral("/selectFile"));

  // The unlock screen with its message for a wrong password.
  {
    QWidget* page = push(CredentialsScreen::route(std::make_shared<FileSourceLocal>(locked, AppDataBloc::createUuid())));
    auto* screen = qobject_cast<CredentialsScreen*>(page);
    ASSERT_NE(screen, nullptr);
    auto* password = page->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    ASSERT_NE(password, nullptr);
    password->setFocus();
    QTest::keyClicks(password, QStringLiteral("wrong"));
    click(page->findChild<QPushButton*>(QStringLiteral("continue")));
    ASSERT_TRUE(waitUntil([&]() { return !screen->isUnlockPending(); }));
    processEvents();
    ASSERT_TRUE(page->findChild<QLabel*>(QStringLiteral("masterPasswordError"))->isVisible());
    look_at(page, QStringLiteral("/credentials"));
    pop();
  }

  // Creating a database, both fields' messages shown.
  {
    QWidget* page = push(CreateFile::route());
    auto* name = page->findChild<QLineEdit*>(QStringLiteral("databaseName"));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(name, Qt::Key_Backspace);
    click(page->findChild<QPushButton*>(QStringLiteral("createDatabase")));
    ASSERT_TRUE(page->findChild<QLabel*>(QStringLiteral("databaseNameError"))->isVisible());
    look_at(page, QStringLiteral("/createFile"));
    pop();
  }

  // The address dialog with its message.
  {
    QWidget* dialog = push(SelectUrlDialog::route());
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("urlField"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("ftp://example"));
    click(dialog->findChild<QPushButton*>(QStringLiteral("okButton")));
    ASSERT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("urlError"))->isVisible());
    look_at(dialog, QStringLiteral("/dialog/selectUrl"));
    pop();
  }

  look_at(push(PreferencesScreen::route()), QStringLiteral("/preferences"));
  pop();
  look_at(push(PasswordGeneratorScreen::route(FinishButtonStyle::done)), QStringLiteral("/passwordGenerator"));
  pop();
  look_at(push(ManageFileScreen::route(file->fileSource())), QStringLiteral("/manageFile"));
  pop();
  look_at(push(group_edit::GroupEditScreen::route(file->kdbxFile()->rootGroup())), QStringLiteral("/group_edit"));
  pop();

  // The list with its entries, then an entry in the detail pane.
  QWidget* main = push(MainAppScaffold::route());
  auto* scaffold = qobject_cast<MainAppScaffold*>(main);
  ASSERT_NE(scaffold, nullptr);
  auto* view = main->findChild<password_list::PasswordListView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 4; }));
  look_at(main, QStringLiteral("/main"));
  const QModelIndex first = view->model()->index(1, 0);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(first).center());
  processEvents();
  ASSERT_TRUE(waitUntil([&]() { return main->findChild<EntryDetailsScreen*>() != nullptr; }));
  processEvents();
  look_at(main, QStringLiteral("/main/entry"));

  // The same in one pane.
  h.window->window->resize(600, 700);
  processEvents();
  look_at(main, QStringLiteral("/main/entry"), QStringLiteral("one-pane"));

  EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Looks, LooksTest, ::testing::Values(Look::light, Look::dark, Look::rightToLeft),
                         [](const auto& info) { return test::lookName(info.param).toStdString(); });

}  // namespace
}  // namespace zentrel
