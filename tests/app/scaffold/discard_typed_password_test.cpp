// "Discard Changes" after a new password was typed into the revealed
// Password row, in the real window, in one pane and in two. The row stores
// its text protected as soon as its editor loses the keyboard (to another
// field, or to the question itself); the answer takes that text back: the
// entry holds its old password (or what a save in between wrote), unchanged
// in the list, the database as changed as before the page, and the next
// save from the list writes no trace of the discarded text (read back with
// the format library). A generated password stays, as the row's actions do.

#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/primary_button.h"
#include "qt_printers.h"
#include "scaffold_test_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// What the user does between revealing the password and the answer.
enum class TypedPath {
  backWithFocusInRow,    // types, the back arrow (the question takes the keyboard)
  tabThenAltLeft,        // types, Tab to the next field (the row masks), Alt+Left
  cancelThenDiscard,     // types, back, "Cancel", back again
  pageSaveInBetween,     // types, saves on the page, types again, back
  listSaveInBetween,     // types, Tab, saves from the list, types again, back
  generatedThenTyped,    // generates a password, types on after it, back
};

struct TypedDiscardCase {
  const char* name;
  bool twoPane;
  TypedPath path;
  // Another entry changed in the open database before the page opened.
  bool otherChangedBefore;
};

const QString kOldSecret = QStringLiteral("old-secret");
const QString kSavedSecret = QStringLiteral("saved-secret");
const QString kTypedSecret = QStringLiteral("typed-secret");

QString typedDiscardPassword(const kdbx::KdbxEntry& e) {
  const auto v = e.getString(kdbx::KdbxKeyCommon::password());
  return v ? v->getText() : QString();
}

QString typedDiscardUser(const kdbx::KdbxEntry& e) {
  const auto v = e.getString(kdbx::KdbxKeyCommon::userName());
  return v ? v->getText() : QString();
}

class DiscardTypedPasswordTest : public ::testing::TestWithParam<TypedDiscardCase> {
 protected:
  test::UnhandledErrors unhandled;
};

TEST_P(DiscardTypedPasswordTest, TheTypedPasswordIsTakenBackEverywhere) {
  const TypedDiscardCase c = GetParam();
  Harness s;
  const QString path = s.database(QStringLiteral("Vault"), {QStringLiteral("Mail"), QStringLiteral("Other")});
  const KdbxOpenedFile file = s.open(path);
  const auto db = file.kdbxFile();
  const auto mail = s.entry(file, QStringLiteral("Mail"));
  const auto other = s.entry(file, QStringLiteral("Other"));
  ASSERT_NE(mail, nullptr);
  ASSERT_NE(other, nullptr);
  // The old password, saved: the database starts unchanged.
  mail->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(kOldSecret));
  test::wait(s.h.bloc().saveFile(db));
  ASSERT_FALSE(db->isDirty());
  if (c.otherChangedBefore) {
    other->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("other-changed")));
    ASSERT_TRUE(db->isDirty());
  }
  const bool dirtyBefore = db->isDirty();

  s.show(MainAppScaffold::route(), QSize(c.twoPane ? 1000 : 600, 700));
  ASSERT_TRUE(QTest::qWaitForWindowActive(s.window->window.get()));
  ASSERT_EQ(s.scaffold()->isTwoPane(), c.twoPane);
  ASSERT_TRUE(waitUntil([&]() { return s.view() != nullptr && s.view()->entryModel()->rowOf(mail) > 0; }));
  const QString rowLabel =
      s.view()->model()->index(s.view()->entryModel()->rowOf(mail), 0).data(Qt::DisplayRole).toString();

  // The row opens the entry's page.
  EntryDetailsScreen* page = nullptr;
  {
    auto* view = s.view();
    const QModelIndex index = view->model()->index(view->entryModel()->rowOf(mail), 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    waitUntil([&]() {
      for (auto* p : s.window->window->findChildren<EntryDetailsScreen*>()) {
        if (p->entry() == mail && p->isVisible()) page = p;
      }
      return page != nullptr;
    });
  }
  ASSERT_NE(page, nullptr);
  Navigator* pageNav = Navigator::maybeOf(page);
  ASSERT_NE(pageNav, nullptr);
  EntryField* row = page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(row, nullptr);
  QPlainTextEdit* editor = row->editor();
  auto* back = page->appBar()->findChild<QToolButton*>(QStringLiteral("appBarBack"));
  ASSERT_NE(back, nullptr);

  // Reveals the row (its text selected, the keyboard in it) and types over it.
  const auto revealAndType = [&](const QString& text) {
    ASSERT_TRUE(row->showsObscuredEditor());
    click(row->findChild<QPushButton*>(QStringLiteral("revealButton")));
    ASSERT_TRUE(waitUntil([&]() { return editor->isVisible() && editor->hasFocus(); }));
    ASSERT_EQ(editor->textCursor().selectedText(), editor->toPlainText());
    QTest::keyClicks(editor, text);
    processEvents();
    ASSERT_EQ(editor->toPlainText(), text);
  };
  const auto ask = [&](bool byKey) {
    if (byKey) {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus ? focus : s.window->window.get(), Qt::Key_Left, Qt::AltModifier);
    } else {
      click(back);
    }
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), pageNav));
    EXPECT_EQ(Harness::labelText(s.dialogOn(pageNav), "title"), QStringLiteral("Unsaved Changes"));
  };
  const auto saveFromList = [&]() {
    auto* listSave = s.list()->findChild<QWidget*>(QStringLiteral("saveButton"));
    ASSERT_NE(listSave, nullptr);
    ASSERT_TRUE(listSave->isVisible());
    const auto onDisk = [&]() {
      QFile f(path);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = onDisk();
    click(listSave);
    ASSERT_TRUE(waitUntil([&]() { return !db->isDirty(); }, 20000));
    // The file is written off the window's thread, after the database was
    // serialised.
    ASSERT_TRUE(waitUntil([&]() { return onDisk() != before; }, 20000));
    EXPECT_EQ(s.dialog(), nullptr);
  };

  // What the entry holds after the answer, and the text it must not hold.
  QString expected = kOldSecret;
  QString discarded = kTypedSecret;
  bool entryChanged = false;
  std::size_t historyBefore = mail->history().size();
  auto modifiedBefore = mail->times().lastModificationTime().get();

  switch (c.path) {
    case TypedPath::backWithFocusInRow:
      revealAndType(kTypedSecret);
      ask(false);
      break;
    case TypedPath::tabThenAltLeft:
      revealAndType(kTypedSecret);
      QTest::keyClick(editor, Qt::Key_Tab);
      processEvents();
      // Left, the row stored the text protected and masks again.
      EXPECT_FALSE(editor->hasFocus());
      EXPECT_TRUE(row->showsObscuredEditor());
      EXPECT_EQ(typedDiscardPassword(*mail), kTypedSecret);
      EXPECT_TRUE(mail->getString(kdbx::KdbxKeyCommon::password())->isProtected());
      ask(true);
      break;
    case TypedPath::cancelThenDiscard: {
      revealAndType(kTypedSecret);
      ask(false);
      s.press(s.dialogOn(pageNav), "negative");
      ASSERT_TRUE(waitUntil([&]() { return s.dialogOn(pageNav) == nullptr; }));
      // Nothing was done: the page stays with its unsaved state and the
      // text typed (stored in the masked row).
      EXPECT_TRUE(page->isVisible());
      EXPECT_EQ(pageNav->currentRoute()->widget(), page);
      EXPECT_TRUE(page->saveAction()->isVisible());
      EXPECT_TRUE(page->saveButton()->isEnabled());
      EXPECT_TRUE(db->isDirty());
      click(row->findChild<QPushButton*>(QStringLiteral("revealButton")));
      ASSERT_TRUE(waitUntil([&]() { return editor->isVisible(); }));
      EXPECT_EQ(editor->toPlainText(), kTypedSecret);
      ask(false);
      break;
    }
    case TypedPath::pageSaveInBetween:
    case TypedPath::listSaveInBetween:
      revealAndType(kSavedSecret);
      if (c.path == TypedPath::pageSaveInBetween) {
        click(page->saveButton());
        ASSERT_TRUE(waitUntil([&]() { return !page->tasks()->isBusy() && !db->isDirty(); }, 20000));
      } else {
        QTest::keyClick(editor, Qt::Key_Tab);
        processEvents();
        saveFromList();
      }
      ASSERT_EQ(typedDiscardPassword(*mail), kSavedSecret);
      expected = kSavedSecret;
      historyBefore = mail->history().size();
      modifiedBefore = mail->times().lastModificationTime().get();
      if (!row->showsObscuredEditor()) {
        // The keyboard is still in the row: leave it, so it masks again.
        page->rowFor(QStringLiteral("Title"))->editor()->setFocus(Qt::TabFocusReason);
        processEvents();
      }
      revealAndType(kTypedSecret);
      ask(false);
      break;
    case TypedPath::generatedThenTyped: {
      ASSERT_TRUE(row->showsObscuredEditor());
      click(row->findChild<QPushButton*>(QStringLiteral("revealButton")));
      ASSERT_TRUE(waitUntil([&]() { return editor->isVisible() && editor->hasFocus(); }));
      QTest::keyClick(editor, Qt::Key_Backspace);
      auto* generate = row->findChild<QToolButton*>(QStringLiteral("generatePasswordButton"));
      ASSERT_NE(generate, nullptr);
      ASSERT_TRUE(waitUntil([&]() { return generate->isVisible(); }));
      click(generate);
      ASSERT_TRUE(waitUntil([&]() {
        const QString now = typedDiscardPassword(*mail);
        return !now.isEmpty() && now != kOldSecret && editor->toPlainText() == now;
      }));
      expected = typedDiscardPassword(*mail);
      discarded = expected + QStringLiteral("-typed");
      entryChanged = true;
      editor->setFocus(Qt::OtherFocusReason);
      editor->moveCursor(QTextCursor::End);
      QTest::keyClicks(editor, QStringLiteral("-typed"));
      processEvents();
      ASSERT_EQ(editor->toPlainText(), discarded);
      ask(false);
      break;
    }
  }

  // The question took the keyboard: the row stored what was typed.
  EXPECT_EQ(typedDiscardPassword(*mail), discarded);
  QPointer<EntryDetailsScreen> leaving(page);
  s.press(s.dialogOn(pageNav), "positive");
  ASSERT_TRUE(waitUntil([&]() { return !leaving || !leaving->isVisible(); }));
  ASSERT_TRUE(waitUntil([&]() { return s.view() != nullptr && s.view()->isVisible(); }));
  processEvents();
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();

  // In the open database (read unmasked through the model).
  const auto stored = mail->getString(kdbx::KdbxKeyCommon::password());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getText(), expected);
  EXPECT_TRUE(stored->isProtected());
  EXPECT_EQ(mail->isDirty(), entryChanged);
  EXPECT_EQ(db->isDirty(), dirtyBefore || entryChanged);
  for (const auto& version : mail->history()) EXPECT_NE(typedDiscardPassword(*version), discarded);
  if (!entryChanged) {
    EXPECT_EQ(mail->history().size(), historyBefore);
    EXPECT_EQ(mail->times().lastModificationTime().get(), modifiedBefore);
  }
  // The list: the same row, and a save offered only when the database was
  // already changed (or the generated password changed it).
  const int rowNow = s.view()->entryModel()->rowOf(mail);
  ASSERT_GT(rowNow, 0);
  EXPECT_EQ(s.view()->model()->index(rowNow, 0).data(Qt::DisplayRole).toString(), rowLabel);
  auto* listSave = s.list()->findChild<QWidget*>(QStringLiteral("saveButton"));
  ASSERT_NE(listSave, nullptr);
  EXPECT_EQ(listSave->isVisible(), db->isDirty());

  // The next save, from the list (after a change elsewhere when nothing
  // was left to save), writes no trace of the discarded text.
  if (!db->isDirty()) {
    other->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("other-later")));
    ASSERT_TRUE(waitUntil([&]() { return listSave->isVisible(); }));
  }
  saveFromList();
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  auto read = test::wait(s.h.bloc().kdbxFormat().read(written.readAll(), registrytest::password(QStringLiteral("pw"))));
  std::shared_ptr<kdbx::KdbxEntry> readMail;
  for (const auto& e : read->rootGroup()->getAllEntries()) {
    EXPECT_NE(typedDiscardPassword(*e), discarded) << title(*e).toStdString();
    for (const auto& version : e->history()) EXPECT_NE(typedDiscardPassword(*version), discarded);
    if (e->uuid() == mail->uuid()) readMail = e;
  }
  ASSERT_NE(readMail, nullptr);
  EXPECT_EQ(typedDiscardPassword(*readMail), expected);
  EXPECT_EQ(typedDiscardUser(*readMail), QStringLiteral("Mail-user"));
}

INSTANTIATE_TEST_SUITE_P(
    PathsAndLayouts, DiscardTypedPasswordTest,
    ::testing::Values(
        TypedDiscardCase{"BackWithFocusInRowOnePane", false, TypedPath::backWithFocusInRow, false},
        TypedDiscardCase{"BackWithFocusInRowTwoPanes", true, TypedPath::backWithFocusInRow, false},
        TypedDiscardCase{"TabThenAltLeftOnePane", false, TypedPath::tabThenAltLeft, false},
        TypedDiscardCase{"TabThenAltLeftTwoPanesOtherChanged", true, TypedPath::tabThenAltLeft, true},
        TypedDiscardCase{"CancelThenDiscardOnePaneOtherChanged", false, TypedPath::cancelThenDiscard, true},
        TypedDiscardCase{"CancelThenDiscardTwoPanes", true, TypedPath::cancelThenDiscard, false},
        TypedDiscardCase{"PageSaveInBetweenOnePane", false, TypedPath::pageSaveInBetween, false},
        TypedDiscardCase{"ListSaveInBetweenTwoPanes", true, TypedPath::listSaveInBetween, false},
        TypedDiscardCase{"GeneratedThenTypedOnePane", false, TypedPath::generatedThenTyped, false},
        TypedDiscardCase{"GeneratedThenTypedTwoPanes", true, TypedPath::generatedThenTyped, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
