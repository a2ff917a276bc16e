// The window after the file dialog, in the real application: a database
// made through onboarding, then ⋮ → "Open another File" → "Open Local File"
// and the file dialog itself (not a script), answered with keys
// as a user answers it. When the dialog closes the window is active again
// without anyone clicking it: the focus is where the dialog left it (the
// password field of the page it opened, or the button that opened it), the
// next Tab shows a focus ring at every stop (measured on the pixels) and
// typed keys reach the focused control. The same test runs on the offscreen
// platform and in a real X server with no window manager (see
// tests/app/CMakeLists.txt), where nothing but the application itself
// activates a window once a dialog is gone.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "app/utils/file_dialogs.h"
#include "look_check.h"
#include "tour_support.h"

namespace zentrel::tour::file_dialog_focus {

// What the file dialog is answered with.
enum class Answer { chooseFile, cancel };

QString nameOf(const QWidget* w) {
  if (!w) return QStringLiteral("(nothing)");
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

// The newest shown file dialog of that name.
QDialog* shownFileDialog() {
  QDialog* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d && d->isVisible() && d->objectName() == QLatin1String("openFileDialog")) found = d;
  }
  return found;
}

// Where the platform sends a key: to the open popup (a list of file name
// completions, which hands typed text on to its field), else to the focus.
QWidget* keyTarget() {
  if (QWidget* popup = QApplication::activePopupWidget()) return popup;
  return QApplication::focusWidget();
}

void typeKeys(const QString& text) {
  for (QChar c : text) {
    QTest::keyClick(keyTarget(), c.toLatin1());
    Tour::settle();
  }
}

void pressKey(Qt::Key key) {
  QTest::keyClick(keyTarget(), key);
  Tour::settle();
}

// A database made the way a new user makes one: its name, Return, its
// password, Return.
void createThroughOnboarding(Tour& t) {
  t.click(t.shown<QAbstractButton>(QStringLiteral("onboardingNew")));
  QWidget* create = t.shown<QWidget>(QStringLiteral("createFile"));
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(test::waitUntil([&]() {
    return QApplication::focusWidget() == t.shown<QLineEdit>(QStringLiteral("databaseName"), create);
  }));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("First"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  auto* password = t.shown<QLineEdit>(QStringLiteral("masterPassword"), create);
  ASSERT_NE(password, nullptr);
  QTest::keyClicks(password, QStringLiteral("first-Password-1"));
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&]() { return t.root().routeNames() == QStringList{"/main"}; }, 20000));
  Tour::settle();
}

// No look faults on the page's window: a ring at every Tab stop, in
// reading order. The window must be active already (the check would
// activate it itself).
void expectVisibleFocus(QWidget* page, const QString& route) {
  ASSERT_TRUE(page->window()->isActiveWindow()) << route.toStdString() << ": the window is not active";
  const QStringList faults = test::checkTabStops(page, route);
  EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
}

class FileDialogFocusTest : public ::testing::TestWithParam<Answer> {};

TEST_P(FileDialogFocusTest, TheWindowIsActiveWithItsFocusShownAndTypedKeysReachIt) {
  const Answer answer = GetParam();
  starttest::CliDatabases databases;
  const QString second = databases.create(QStringLiteral("Second"), QStringLiteral("second-Password-2"));

  Tour t(Look{QStringLiteral("fileDialogFocus"), nullptr, nullptr, nullptr});
  t.start(QSize(1000, 700));
  createThroughOnboarding(t);
  if (HasFatalFailure()) return;
  // From here on the application's own dialog.
  t.app().scope()->provide<FileDialogs>(std::make_shared<NativeFileDialogs>());

  QWidget* main = t.root().currentRoute()->widget();
  QMenu* overflow = nullptr;
  for (QMenu* m : main->findChildren<QMenu*>(QStringLiteral("overflowMenu"))) overflow = m;
  ASSERT_TRUE(t.chooseFromMenu(overflow, QStringLiteral("openAnotherFile")));
  QWidget* select = t.shown<QWidget>(QStringLiteral("selectFileScreen"));
  ASSERT_NE(select, nullptr);
  auto* openLocal = t.shown<QAbstractButton>(QStringLiteral("openLocalFile"), select);
  ASSERT_NE(openLocal, nullptr);
  t.click(openLocal);
  QDialog* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil([&]() { return (dialog = shownFileDialog()) != nullptr; }));
  // The dialog has the keyboard: its file name field.
  ASSERT_TRUE(test::waitUntil([&]() { return dialog->isActiveWindow(); })) << "the file dialog is not active";
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(test::waitUntil([&]() { return QApplication::focusWidget() == name; }))
      << "the focus is on " << nameOf(QApplication::focusWidget()).toStdString();
  if (answer == Answer::chooseFile) {
    typeKeys(second);
    EXPECT_EQ(name->text(), second);
    pressKey(Qt::Key_Return);
  } else {
    pressKey(Qt::Key_Escape);
  }
  ASSERT_TRUE(test::waitUntil([&]() { return !shownFileDialog(); })) << "the file dialog stayed open";

  // Nobody clicks the window: it is active again by itself.
  EXPECT_TRUE(test::waitUntil([&]() { return t.window()->isActiveWindow(); }))
      << "after the file dialog the active window is "
      << nameOf(QApplication::activeWindow()).toStdString();
  Tour::settle();

  if (answer == Answer::cancel) {
    // Back where it was: the button, which takes the keys (Space opens the
    // dialog again).
    ASSERT_TRUE(test::waitUntil([&]() { return QApplication::focusWidget() == openLocal; }))
        << "the focus is on " << nameOf(QApplication::focusWidget()).toStdString();
    expectVisibleFocus(select, QStringLiteral("/selectFile after the cancelled file dialog"));
    ASSERT_EQ(QApplication::focusWidget(), openLocal);
    pressKey(Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([&]() { return (dialog = shownFileDialog()) != nullptr; }))
        << "Space on the focused button opened no dialog";
    pressKey(Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([&]() { return !shownFileDialog() && t.window()->isActiveWindow(); }));
    return;
  }

  // The page the dialog opened has the keyboard, in its password field.
  QWidget* credentials = nullptr;
  ASSERT_TRUE(test::waitUntil([&]() { return (credentials = t.shown<QWidget>(QStringLiteral("credentialsScreen"))); }));
  auto* password = t.shown<QLineEdit>(QStringLiteral("masterPassword"), credentials);
  ASSERT_NE(password, nullptr);
  ASSERT_TRUE(test::waitUntil([&]() { return QApplication::focusWidget() == password; }))
      << "the focus is on " << nameOf(QApplication::focusWidget()).toStdString();
  expectVisibleFocus(credentials, QStringLiteral("/credentials after the file dialog"));
  // Typed keys reach the field that shows the focus.
  ASSERT_EQ(QApplication::focusWidget(), password);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("second-Password-2"));
  EXPECT_EQ(password->text(), QStringLiteral("second-Password-2"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // The second database opens beside the first, in the active window.
  ASSERT_TRUE(test::waitUntil([&]() {
    return t.root().routeNames() == QStringList{"/main"} && t.h.bloc().openedFiles().length() == 2;
  }, 20000));
  Tour::settle();
  EXPECT_TRUE(t.window()->isActiveWindow());
  main = t.root().currentRoute()->widget();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus && focus->window() == t.window() && focus->isVisible())
      << "the focus is on " << nameOf(focus).toStdString();
  expectVisibleFocus(main, QStringLiteral("/main with the second database"));
}

INSTANTIATE_TEST_SUITE_P(Answers, FileDialogFocusTest, ::testing::Values(Answer::chooseFile, Answer::cancel),
                         [](const auto& info) {
                           return std::string(info.param == Answer::chooseFile ? "chooseFile" : "cancel");
                         });

}  // namespace zentrel::tour::file_dialog_focus
