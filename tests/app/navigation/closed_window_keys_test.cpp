// Keys that were queued for a window that one of them closed go nowhere: the
// platform hands each key to the window it was typed into, so an Escape
// typed after the Return that answered a dialog reaches that dialog, hidden
// and not yet deleted, and would answer it a second time (or type into its
// field). The window the user is left with takes the keys typed into it;
// a window that steps aside and comes back, and one never shown (built for
// later), take theirs too.

#include <memory>
#include <ostream>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/ui/navigation/closed_window_keys.h"

namespace zentrel::closedwindowkeystest {

void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

struct Key {
  Qt::Key key;
  QString text;
};

// Hands the keys to `window` as the platform does with keys that queued up
// while the program was busy: each (a press and a release) goes the whole
// way of a key from the window system, one after the other, with nothing
// posted in between run (no deletion, no queued call).
void typeQueued(QWindow* window, const std::vector<Key>& keys) {
  ASSERT_NE(window, nullptr);
  for (const Key& k : keys) {
    qt_handleKeyEvent(window, QEvent::KeyPress, k.key, Qt::NoModifier, k.text);
    qt_handleKeyEvent(window, QEvent::KeyRelease, k.key, Qt::NoModifier, k.text);
  }
  settle();
}

// The main window with its field, and over it a dialog with a field and its
// default button, which counts its answers.
struct Scene {
  Scene() {
    installClosedWindowKeyDrop();
    main.setObjectName(QStringLiteral("main"));
    main.setGeometry(100, 100, 500, 300);
    behind = new QLineEdit(&main);
    behind->setObjectName(QStringLiteral("behind"));
    behind->setGeometry(20, 20, 200, 30);
    main.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&main));

    dialog = std::make_unique<QDialog>(&main);
    dialog->setObjectName(QStringLiteral("dialog"));
    auto* layout = new QVBoxLayout(dialog.get());
    field = new QLineEdit(dialog.get());
    field->setObjectName(QStringLiteral("field"));
    layout->addWidget(field);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog.get());
    ok->setDefault(true);
    layout->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, dialog.get(), &QDialog::accept);
    QObject::connect(dialog.get(), &QDialog::finished, dialog.get(), [this](int r) { answers.push_back(r); });
  }

  void openDialog() {
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    dialog->activateWindow();
    field->setFocus(Qt::OtherFocusReason);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), field);
  }

  QWidget main;
  QLineEdit* behind = nullptr;
  std::unique_ptr<QDialog> dialog;
  QLineEdit* field = nullptr;
  std::vector<int> answers;
};

struct AfterTheAnswer {
  const char* name;
  // Typed into the dialog behind the Return that answers it.
  std::vector<Key> keys;
};

void PrintTo(const AfterTheAnswer& a, std::ostream* os) { *os << a.name; }

class ClosedWindowKeys : public ::testing::TestWithParam<AfterTheAnswer> {};

TEST_P(ClosedWindowKeys, KeysBehindTheAnsweringReturnGoNowhere) {
  Scene s;
  s.openDialog();
  s.field->setText(QStringLiteral("typed"));
  std::vector<Key> keys{{Qt::Key_Return, QStringLiteral("\r")}};
  for (const Key& k : GetParam().keys) keys.push_back(k);
  typeQueued(s.dialog->windowHandle(), keys);

  // One answer, the Return's; the dialog is closed and its field as the
  // Return left it; nothing reached the window behind.
  EXPECT_EQ(s.answers, std::vector<int>{QDialog::Accepted});
  EXPECT_FALSE(s.dialog->isVisible());
  EXPECT_EQ(s.field->text(), QStringLiteral("typed"));
  EXPECT_TRUE(s.behind->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ClosedWindowKeys,
    ::testing::Values(AfterTheAnswer{"Escape", {{Qt::Key_Escape, QString()}}},
                      AfterTheAnswer{"EscapeTwice", {{Qt::Key_Escape, QString()}, {Qt::Key_Escape, QString()}}},
                      AfterTheAnswer{"Letters", {{Qt::Key_X, QStringLiteral("x")}, {Qt::Key_Y, QStringLiteral("y")}}},
                      AfterTheAnswer{"TabThenReturn", {{Qt::Key_Tab, QString()}, {Qt::Key_Return, QStringLiteral("\r")}}},
                      AfterTheAnswer{"BackspaceThenEscape",
                                     {{Qt::Key_Backspace, QString()}, {Qt::Key_Escape, QString()}}}),
    [](const ::testing::TestParamInfo<AfterTheAnswer>& info) { return std::string(info.param.name); });

TEST(ClosedWindowKeysOpen, TheWindowLeftTakesItsKeys) {
  Scene s;
  s.openDialog();
  typeQueued(s.dialog->windowHandle(), {{Qt::Key_A, QStringLiteral("a")}, {Qt::Key_Return, QStringLiteral("\r")}});
  ASSERT_EQ(s.answers, std::vector<int>{QDialog::Accepted});
  EXPECT_EQ(s.field->text(), QStringLiteral("a"));

  s.main.activateWindow();
  s.behind->setFocus(Qt::OtherFocusReason);
  settle();
  typeQueued(s.main.windowHandle(), {{Qt::Key_B, QStringLiteral("b")}, {Qt::Key_C, QStringLiteral("c")}});
  EXPECT_EQ(s.behind->text(), QStringLiteral("bc"));
}

TEST(ClosedWindowKeysOpen, AWindowShownAgainTakesKeysAgain) {
  Scene s;
  s.openDialog();
  typeQueued(s.dialog->windowHandle(), {{Qt::Key_Escape, QString()}});
  ASSERT_EQ(s.answers, std::vector<int>{QDialog::Rejected});
  s.openDialog();
  typeQueued(s.dialog->windowHandle(), {{Qt::Key_Z, QStringLiteral("z")}, {Qt::Key_Return, QStringLiteral("\r")}});
  EXPECT_EQ(s.field->text(), QStringLiteral("z"));
  EXPECT_EQ(s.answers, (std::vector<int>{QDialog::Rejected, QDialog::Accepted}));
}

TEST(ClosedWindowKeysOpen, AWindowNeverShownTakesKeys) {
  installClosedWindowKeyDrop();
  QLineEdit unshown;
  QTest::keyClicks(&unshown, QStringLiteral("built"));
  EXPECT_EQ(unshown.text(), QStringLiteral("built"));
}

}  // namespace zentrel::closedwindowkeystest
