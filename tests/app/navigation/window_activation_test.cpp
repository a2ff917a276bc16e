// The window is active again after a dialog closes: with a list of
// completions the dialog left open (Return accepted the dialog while its
// field's completions showed), and with dialogs over dialogs (the one below
// takes the keyboard back, then the window). The keyboard goes back to the
// control that had it and typed keys reach it. Runs offscreen and in Xvfb
// with no window manager (tests/app/CMakeLists.txt).

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QStringListModel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/ui/navigation/window_activation.h"
#include "task_wait.h"

namespace zentrel {
namespace window_activation_test {

void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// Where the platform sends a key: to an open popup, else to the focus.
void press(Qt::Key key) {
  QWidget* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, key);
  settle();
}

void type(const QString& text) {
  for (QChar c : text) {
    QWidget* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, c.toLatin1());
    settle();
  }
}

// A window with a field that has the keyboard.
struct Window {
  QWidget widget;
  QLineEdit* field = nullptr;

  Window() {
    installWindowReactivation();
    auto* column = new QVBoxLayout(&widget);
    field = new QLineEdit(&widget);
    field->setObjectName(QStringLiteral("windowField"));
    column->addWidget(field);
    column->addWidget(new QLineEdit(&widget));
    widget.resize(400, 200);
    widget.show();
    widget.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
    field->setFocus(Qt::TabFocusReason);
    settle();
  }
};

// A window-modal dialog over `parent` with a field that has the keyboard.
QDialog* openDialog(QWidget* parent, const QString& name, QLineEdit** field) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(name);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  *field = new QLineEdit(dialog);
  (*field)->setObjectName(name + QStringLiteral("Field"));
  column->addWidget(*field);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  EXPECT_TRUE(test::waitUntil([dialog]() { return dialog->isActiveWindow(); }, 5000)) << name.toStdString();
  (*field)->setFocus(Qt::OtherFocusReason);
  settle();
  return dialog;
}

QString activeName() {
  QWidget* w = QApplication::activeWindow();
  return w ? w->objectName() + QStringLiteral(" ") + QString::fromLatin1(w->metaObject()->className())
           : QStringLiteral("(nothing)");
}

TEST(WindowActivation, ADialogAcceptedWhileItsCompletionsShowLeavesTheWindowActive) {
  Window w;
  w.widget.setObjectName(QStringLiteral("window"));
  QLineEdit* name = nullptr;
  QPointer<QDialog> dialog = openDialog(&w.widget, QStringLiteral("dialog"), &name);
  auto* completer = new QCompleter(new QStringListModel({QStringLiteral("alpha"), QStringLiteral("alpine")}), name);
  name->setCompleter(completer);
  QObject::connect(name, &QLineEdit::returnPressed, dialog, &QDialog::accept);
  type(QStringLiteral("al"));
  const QPointer<QWidget> completions = completer->popup();
  ASSERT_TRUE(completions && completions->isVisible()) << "no completions shown";
  // Return on the shown completions reaches the field, which accepts the dialog.
  press(Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&]() { return !dialog; }, 5000)) << "the dialog stayed";
  EXPECT_TRUE(test::waitUntil([&]() { return w.widget.isActiveWindow(); }, 5000))
      << "the active window is " << activeName().toStdString();
  EXPECT_TRUE(!completions || !completions->isVisible()) << "the completions stayed open";
  EXPECT_EQ(QApplication::focusWidget(), w.field);
  type(QStringLiteral("typed"));
  EXPECT_EQ(w.field->text(), QStringLiteral("typed"));
}

TEST(WindowActivation, EachDialogOfAStackGivesTheKeyboardBackToTheOneBelow) {
  Window w;
  w.widget.setObjectName(QStringLiteral("window"));
  QLineEdit* lowerField = nullptr;
  QPointer<QDialog> lower = openDialog(&w.widget, QStringLiteral("lower"), &lowerField);
  QLineEdit* upperField = nullptr;
  QPointer<QDialog> upper = openDialog(lower, QStringLiteral("upper"), &upperField);
  press(Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&]() { return !upper; }, 5000)) << "Escape left the upper dialog open";
  EXPECT_TRUE(test::waitUntil([&]() { return lower && lower->isActiveWindow(); }, 5000))
      << "the active window is " << activeName().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), lowerField);
  type(QStringLiteral("below"));
  EXPECT_EQ(lowerField->text(), QStringLiteral("below"));
  press(Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&]() { return !lower; }, 5000)) << "Escape left the lower dialog open";
  EXPECT_TRUE(test::waitUntil([&]() { return w.widget.isActiveWindow(); }, 5000))
      << "the active window is " << activeName().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), w.field);
  type(QStringLiteral("window"));
  EXPECT_EQ(w.field->text(), QStringLiteral("window"));
}

// A main window that shows while none of ours is active takes the keyboard
// by itself (with no window manager, nothing else gives it), and typed keys
// reach its field.
TEST(WindowActivation, AMainWindowShownWhileNoneIsActiveTakesTheKeyboard) {
  installWindowReactivation();
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  QWidget first;
  auto* field = new QLineEdit(&first);
  new QVBoxLayout(&first);
  first.layout()->addWidget(field);
  first.resize(400, 120);
  field->setFocus(Qt::OtherFocusReason);
  first.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&first));
  type(QStringLiteral("typed"));
  EXPECT_EQ(field->text(), QStringLiteral("typed"));
}

}  // namespace window_activation_test
}  // namespace zentrel
