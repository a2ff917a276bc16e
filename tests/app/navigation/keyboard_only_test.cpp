// The whole round of a new user with the keyboard alone: every key goes to
// the window's focus widget, as the desktop sends it, and each lands where
// the user expects: a database created, an entry added with a generated
// password and saved, found by the search, its password copied, the
// database locked and opened again from the file on disk.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>

#include "../scaffold/scaffold_test_support.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/password_list/password_list_view.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

QString describeFocus(const QWidget* w) {
  return w ? QString::fromLatin1(w->metaObject()->className()) + u'#' + w->objectName() : QStringLiteral("(nothing)");
}

struct Keyboard : Harness {
  QWidget* focus() { return QApplication::focusWidget(); }
  // One key to the widget with the keyboard focus.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* to = focus();
    ASSERT_NE(to, nullptr) << "no keyboard focus for the key";
    QTest::keyClick(to, key, modifiers);
    processEvents();
  }
  void type(const QString& text) {
    QWidget* to = focus();
    ASSERT_NE(to, nullptr) << "no keyboard focus for " << text.toStdString();
    QTest::keyClicks(to, text);
    processEvents();
  }
  // Tab until the focus is on a widget that `wanted` accepts (a page has
  // fewer than 40 stops); the stops passed are kept for the message.
  bool tabTo(const std::function<bool(QWidget*)>& wanted, QStringList* passed = nullptr) {
    for (int i = 0; i < 40; ++i) {
      if (focus() && wanted(focus())) return true;
      if (passed) *passed << describeFocus(focus());
      QTest::keyClick(focus() ? focus() : window->window.get(), Qt::Key_Tab);
      processEvents();
    }
    return focus() && wanted(focus());
  }
  static std::function<bool(QWidget*)> named(const char* name) {
    return [name](QWidget* w) { return w->objectName() == QLatin1String(name); };
  }
  EntryField* row(const kdbx::KdbxKey& key) {
    for (auto* field : window->window->findChildren<EntryField*>()) {
      if (field->isVisible() && field->fieldKey() == key) return field;
    }
    return nullptr;
  }
  static std::function<bool(QWidget*)> inside(QWidget* parent) {
    return [parent](QWidget* w) { return parent && (w == parent || parent->isAncestorOf(w)); };
  }
};

TEST(KeyboardOnlyTest, ADatabaseIsMadeFilledFoundCopiedLockedAndReopenedWithKeysAlone) {
  Keyboard k;
  k.show(placeholderRoute({QStringLiteral("/home"), {}}));
  ASSERT_TRUE(QTest::qWaitForWindowActive(k.window->window.get()));
  k.nav().push(CreateFile::route());
  processEvents();

  // The name field has the keyboard, its default name selected: typing
  // replaces it; Return goes on to the password, Return creates.
  ASSERT_TRUE(waitUntil([&]() { return k.focus() && k.focus()->objectName() == QLatin1String("databaseName"); }))
      << describeFocus(k.focus()).toStdString();
  k.type(QStringLiteral("Keys"));
  EXPECT_EQ(qobject_cast<QLineEdit*>(k.focus())->text(), QStringLiteral("Keys"));
  k.press(Qt::Key_Return);
  ASSERT_EQ(k.focus()->objectName(), QStringLiteral("masterPassword")) << describeFocus(k.focus()).toStdString();
  const QString master = QStringLiteral("k3ys-Alone-pass");
  k.type(master);
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return k.routes() == QStringList{"/main"}; }, 20000)) << k.routes().join(u',').toStdString();
  processEvents();
  const QString path = QDir(k.h.documents()).filePath(QStringLiteral("Keys.kdbx"));
  ASSERT_TRUE(QFile::exists(path)) << path.toStdString();

  // Tab to "Add new Password"; Return opens the new entry with the keyboard
  // in its Title.
  QStringList passed;
  ASSERT_TRUE(k.tabTo(Keyboard::named("addNewPassword"), &passed)) << passed.join(u',').toStdString();
  k.press(Qt::Key_Return);
  EntryField* title = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    title = k.row(kdbx::KdbxKeyCommon::title());
    return title && title->editor() && k.focus() == title->editor();
  })) << "focus on " << describeFocus(k.focus()).toStdString();
  k.type(QStringLiteral("Mailbox"));
  EXPECT_EQ(title->valueCurrent().value_or(QString()), QStringLiteral("Mailbox"));

  // Tab on to the password; its generate button fills it.
  EntryField* password = k.row(kdbx::KdbxKeyCommon::password());
  ASSERT_NE(password, nullptr);
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::inside(password), &passed)) << passed.join(u',').toStdString();
  ASSERT_TRUE(k.tabTo(Keyboard::named("generatePasswordButton")));
  ASSERT_TRUE(password->isAncestorOf(k.focus()));
  k.press(Qt::Key_Space);
  QString generated;
  ASSERT_TRUE(waitUntil([&]() {
    generated = password->valueCurrent().value_or(QString());
    return generated.size() >= 8;
  }));
  EXPECT_EQ(title->valueCurrent().value_or(QString()), QStringLiteral("Mailbox"));

  // Tab on to Save; the entry lands in the file on disk.
  EntryDetailsScreen* entry = nullptr;
  for (QWidget* w = title; w && !entry; w = w->parentWidget()) entry = qobject_cast<EntryDetailsScreen*>(w);
  ASSERT_NE(entry, nullptr);
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::inside(entry->findChild<QWidget*>(QStringLiteral("saveButton"))), &passed))
      << passed.join(u',').toStdString();
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !entry->hasUnsavedChanges(); }, 20000))
      << describeFocus(k.focus()).toStdString() << " routes " << k.routes().join(u',').toStdString() << " top "
      << describeFocus(QApplication::activeModalWidget()).toStdString() << describeFocus(QApplication::activePopupWidget()).toStdString();
  const QByteArray shown = k.dbs.cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"),
                                           QStringLiteral("-a"), QStringLiteral("Password"), path,
                                           QStringLiteral("Mailbox")},
                                          (master + u'\n').toUtf8());
  EXPECT_EQ(QString::fromUtf8(shown).trimmed(), generated);

  // Ctrl+F: the search field; the query finds the entry; Tab to the list,
  // Ctrl+C copies the found entry's password.
  k.press(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&]() { return k.focus() && k.focus()->objectName() == QLatin1String("searchField"); }))
      << describeFocus(k.focus()).toStdString();
  k.type(QStringLiteral("Mailb"));
  EXPECT_EQ(qobject_cast<QLineEdit*>(k.focus())->text(), QStringLiteral("Mailb"));
  passed.clear();
  ASSERT_TRUE(k.tabTo([](QWidget* w) { return qobject_cast<password_list::PasswordListView*>(w) != nullptr; }, &passed))
      << passed.join(u',').toStdString();
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  k.press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() == generated; }))
      << QGuiApplication::clipboard()->text().toStdString();

  // Escape leaves the search; Tab to the list's menu, Space opens it, the
  // arrows reach "Lock" and Return locks.
  k.press(Qt::Key_Escape);
  const auto lockMenu = [](QWidget* w) {
    auto* button = qobject_cast<QToolButton*>(w);
    if (!button || !button->menu()) return false;
    for (QAction* a : button->menu()->actions()) {
      if (a->objectName() == QLatin1String("lockFiles")) return true;
    }
    return false;
  };
  passed.clear();
  ASSERT_TRUE(k.tabTo(lockMenu, &passed)) << passed.join(u',').toStdString();
  bool locked = false;
  // The menu runs its own loop: its keys are sent from within it.
  QTimer::singleShot(100, [&]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (int i = 0; i < 12; ++i) {
      if (menu->activeAction() && menu->activeAction()->objectName() == QLatin1String("lockFiles")) {
        locked = true;
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
      QTest::keyClick(menu, Qt::Key_Down);
    }
    QTest::keyClick(menu, Qt::Key_Escape);
  });
  k.press(Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&]() { return k.routes() == QStringList{"/selectFile"}; }, 10000))
      << (locked ? "locked, routes " : "the menu kept no Lock, routes ") << k.routes().join(u',').toStdString();
  ASSERT_TRUE(waitUntil([&]() { return k.h.bloc().openedFiles().isEmpty(); }));

  // The file is offered again: Tab to it, Space, the password, Return.
  passed.clear();
  ASSERT_TRUE(waitUntil([&]() { return k.focus() != nullptr; }));
  ASSERT_TRUE(k.tabTo(Keyboard::named("openedFileTile"), &passed)) << passed.join(u',').toStdString();
  k.press(Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&]() { return k.focus() && k.focus()->objectName() == QLatin1String("masterPassword"); }))
      << describeFocus(k.focus()).toStdString() << " routes " << k.routes().join(u',').toStdString();
  k.type(master);
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return k.routes() == QStringList{"/main"}; }, 20000)) << k.routes().join(u',').toStdString();
  const std::vector<KdbxOpenedFile> files = k.h.bloc().openedFiles().values();
  ASSERT_EQ(files.size(), 1u);
  const KdbxOpenedFile& reopened = files.front();
  const auto found = k.entry(reopened, QStringLiteral("Mailbox"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->getString(kdbx::KdbxKeyCommon::password())->getText(), generated);
}

}  // namespace
}  // namespace zentrel
