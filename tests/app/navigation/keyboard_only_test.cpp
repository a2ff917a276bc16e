// The whole round of a new user with the keyboard alone: every key goes to
// the window's focus widget, as the desktop sends it, and each lands where
// the user expects: a database created, an entry added with a generated
// password and saved, found by the search, its password copied, the
// database locked and opened again from the file on disk.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>

#include "../scaffold/scaffold_test_support.h"
#include "app/theme.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/savable_object_state.h"
#include "app/ui/widgets/screen_task.h"
#include "look_check.h"
#include "widget_names.h"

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
  // The rest of the page lies below the password: Tab stays in it (no
  // stop of the list pane or the app bar on the way) up to Save.
  QList<QPointer<QWidget>> between;
  for (int i = 0; i < 40 && k.focus() && k.focus()->objectName() != QLatin1String("saveButton"); ++i) {
    between << k.focus();
    k.press(Qt::Key_Tab);
  }
  ASSERT_TRUE(k.focus() && k.focus()->objectName() == QLatin1String("saveButton")) << describeWidget(k.focus()).toStdString();
  for (const QPointer<QWidget>& w : between) {
    EXPECT_TRUE(w && entry->isAncestorOf(w) && !entry->appBar()->isAncestorOf(w)) << describeWidget(w).toStdString();
  }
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

// An attachment with the keyboard alone: Tab reaches its row (with the
// focus ring), the menu key and Return open its actions, "Open" hands a
// private copy of its bytes to the system's application, "Remove" takes it
// away after the question, and Save writes the database without it.
TEST(KeyboardOnlyTest, AnAttachmentIsOpenedAndRemovedWithKeysAlone) {
  // The application's look: its focus ring, scroll areas without a stop.
  applyTheme(*qApp, zentrelLightTheme());
  Keyboard k;
  const QString path = k.database(QStringLiteral("Files"), {QStringLiteral("Mail")});
  const KdbxOpenedFile opened = k.open(path);
  const auto mail = k.entry(opened, QStringLiteral("Mail"));
  ASSERT_NE(mail, nullptr);
  const QByteArray bytes("\x00scan of the contract\xff\n", 23);
  mail->createBinary(bytes, QStringLiteral("contract.pdf"));
  test::wait(k.h.bloc().saveFile(opened.kdbxFile()));
  // What the system's application is asked to open.
  QStringList openedCopies;
  DialogUtils::setUrlOpener([&openedCopies](QUrl url) -> QCoro::Task<bool> {
    openedCopies << url.toLocalFile();
    co_return true;
  });
  struct ResetOpener {
    ~ResetOpener() { DialogUtils::setUrlOpener(nullptr); }
  } resetOpener;
  k.show(MainAppScaffold::route());
  ASSERT_TRUE(QTest::qWaitForWindowActive(k.window->window.get()));
  ASSERT_EQ(k.routes(), QStringList{"/main"});
  processEvents();

  // From here on only keys. The list, its first row opened with Return.
  QStringList passed;
  ASSERT_TRUE(k.tabTo([](QWidget* w) { return qobject_cast<password_list::PasswordListView*>(w) != nullptr; }, &passed))
      << passed.join(u',').toStdString();
  k.press(Qt::Key_Down);
  k.press(Qt::Key_Return);
  EntryDetailsScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    Route* top = k.detail()->currentRoute();
    page = top ? qobject_cast<EntryDetailsScreen*>(top->widget()) : nullptr;
    return page && page->entry() == mail && page->isVisible();
  }));
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::named("attachment"), &passed)) << passed.join(u',').toStdString();
  QWidget* row = k.focus();
  EXPECT_TRUE(page->isAncestorOf(row));
  // Its ring shows, and the page's round from it reads in order.
  const QStringList look = test::checkTabStops(page, QStringLiteral("/entry"));
  EXPECT_TRUE(look.isEmpty()) << look.join(u'\n').toStdString();
  ASSERT_EQ(k.focus(), row);

  // The menu key: the actions; Tab to "Open", Return.
  k.press(Qt::Key_Menu);
  ASSERT_TRUE(k.waitDialog(QStringLiteral("/dialog/attachment"), k.detail()) ||
              k.waitDialog(QStringLiteral("/dialog/attachment")));
  ASSERT_TRUE(waitUntil([&]() { return k.focus() && qobject_cast<QDialog*>(k.focus()->window()); }));
  QStringList items;
  for (auto* b : k.focus()->window()->findChildren<QPushButton*>()) items << b->text();
  EXPECT_EQ(items, (QStringList{"Open", "Remove"}));
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::named("attachmentOpen"), &passed)) << passed.join(u',').toStdString();
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return openedCopies.size() == 1; }));
  EXPECT_EQ(QFileInfo(openedCopies.front()).fileName(), QStringLiteral("contract.pdf"));
  QFile copy(openedCopies.front());
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), bytes);

  // Back on the row: Return opens the actions again; "Remove", and "Ok".
  ASSERT_TRUE(waitUntil([&]() { return k.focus() == row; })) << describeWidget(k.focus()).toStdString();
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() {
    return k.focus() && k.focus()->window()->objectName() == QLatin1String("attachmentSheet");
  })) << describeWidget(k.focus()).toStdString();
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::named("attachmentRemove"), &passed)) << passed.join(u',').toStdString();
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() {
    return k.focus() && k.focus()->window() != k.window->window.get() &&
           k.focus()->window()->findChild<QPushButton*>(QStringLiteral("positive"));
  })) << describeWidget(k.focus()).toStdString();
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::named("positive"), &passed)) << passed.join(u',').toStdString();
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return mail->binaryEntries().empty(); }));
  ASSERT_TRUE(waitUntil([&]() { return page->findChild<QWidget*>(QStringLiteral("attachment")) == nullptr; }));
  // The keyboard stays on the page.
  ASSERT_TRUE(waitUntil([&]() { return k.focus() && page->isAncestorOf(k.focus()); }))
      << describeWidget(k.focus()).toStdString();

  // Tab on to Save, Return: the file on disk has no attachment any more.
  passed.clear();
  ASSERT_TRUE(k.tabTo(Keyboard::named("saveButton"), &passed)) << passed.join(u',').toStdString();
  ASSERT_TRUE(page->hasUnsavedChanges());
  k.press(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !page->hasUnsavedChanges() && !page->tasks()->isBusy(); }, 20000));
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const auto reread = test::wait(k.h.bloc().kdbxFormat().read(saved.readAll(), registrytest::password("pw")));
  std::shared_ptr<kdbx::KdbxEntry> stored;
  for (const auto& e : reread->rootGroup()->getAllEntries()) {
    if (title(*e) == QLatin1String("Mail")) stored = e;
  }
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->binaryEntries().empty());
}

}  // namespace
}  // namespace zentrel
