#pragma once

// What the tests of a page's life with its database share: databases made by
// keepassxc-cli whose entry carries marks in every field (so that a test can
// look for them in whatever the window shows), opening an entry by a click
// on its row, choosing from a menu that runs its own loop (by mouse or by
// keys), finding the dialog that shows a button, and every text the window
// shows.

#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "scaffold_test_support.h"

namespace zentrel::pagelife {

using namespace scaffoldtest;

// One database of one entry whose every field carries the mark.
struct MarkedDb {
  QString path;
  QString title;
  QString user;
  QString password;
  QString notes;
  QStringList secrets() const { return {title, user, password, notes}; }
};

inline MarkedDb markedDatabase(Harness& s, const QString& name, const QString& mark) {
  MarkedDb db;
  db.path = s.dbs.create(name, QStringLiteral("pw"));
  db.title = QStringLiteral("Archive ") + mark + QStringLiteral(" 0");
  db.user = QStringLiteral("user-") + mark;
  db.password = QStringLiteral("password-") + mark;
  db.notes = QStringLiteral("notes-") + mark;
  s.dbs.cli.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), db.user, QStringLiteral("--notes"),
                 db.notes, QStringLiteral("-p"), db.path, db.title},
                (QStringLiteral("pw\n") + db.password + QStringLiteral("\n")).toUtf8());
  return db;
}

// Clicks the entry's row in the list of the layout shown; gives its page
// once it shows.
inline EntryDetailsScreen* openByClick(Harness& s, const std::shared_ptr<kdbx::KdbxEntry>& entry) {
  EntryDetailsScreen* page = nullptr;
  waitUntil([&]() {
    auto* view = s.view();
    return view && view->entryModel()->rowOf(entry) >= 0;
  });
  auto* view = s.view();
  const int row = view ? view->entryModel()->rowOf(entry) : -1;
  if (row < 0) return nullptr;
  const QModelIndex index = view->model()->index(row, 0);
  view->scrollTo(index);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
  waitUntil([&]() {
    for (auto* p : s.window->window->findChildren<EntryDetailsScreen*>()) {
      if (p->entry() == entry && p->isVisible()) page = p;
    }
    return page != nullptr;
  });
  return page;
}

// The tool button that opens `menu`.
inline QToolButton* buttonOf(QWidget* root, QMenu* menu) {
  for (auto* b : root->findChildren<QToolButton*>()) {
    if (b->menu() == menu && b->isVisible()) return b;
  }
  return nullptr;
}

// The visible tool button of `root` whose menu, once open, holds an action
// of that name.
inline QToolButton* menuButtonWith(QWidget* root, const QString& action) {
  for (auto* b : root->findChildren<QToolButton*>()) {
    if (!b->menu() || !b->isVisible()) continue;
    emit b->menu()->aboutToShow();
    for (QAction* a : b->menu()->actions()) {
      if (a->objectName() == action) return b;
    }
  }
  return nullptr;
}

// Opens the button's menu and chooses the (first) action of that name: by
// mouse (a click on the button, a click on the item) or by keys (Space on
// the focused button, the arrows, Return). The menu runs its own loop, so
// its part is played from within it. True when the item was chosen.
inline bool chooseFromMenu(QToolButton* button, const QString& action, bool byKeys, int nth = 0) {
  if (!button) return false;
  bool chosen = false;
  QTimer::singleShot(150, [&]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    QList<QAction*> named;
    for (QAction* a : menu->actions()) {
      if (a->objectName() == action) named << a;
    }
    if (named.size() <= nth) {
      QTest::keyClick(menu, Qt::Key_Escape);
      return;
    }
    QAction* wanted = named[nth];
    if (!byKeys) {
      chosen = true;
      QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(wanted).center());
      return;
    }
    for (int i = 0; i < 40; ++i) {
      if (menu->activeAction() == wanted) {
        chosen = true;
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
      QTest::keyClick(menu, Qt::Key_Down);
    }
    QTest::keyClick(menu, Qt::Key_Escape);
  });
  if (byKeys) {
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
  } else {
    QTest::mouseClick(button, Qt::LeftButton);
  }
  processEvents();
  return chosen;
}

// The visible dialog of the window that shows a button of that name.
inline QDialog* dialogWith(Harness& s, const char* button) {
  for (auto* d : s.window->window->findChildren<QDialog*>()) {
    if (!d->isVisible()) continue;
    if (auto* b = d->findChild<QAbstractButton*>(QString::fromLatin1(button)); b && b->isVisible()) return d;
  }
  return nullptr;
}
inline QDialog* waitForDialogWith(Harness& s, const char* button, int ms = 5000) {
  QDialog* found = nullptr;
  waitUntil([&]() { return (found = dialogWith(s, button)) != nullptr; }, ms);
  return found;
}
inline QString textOf(QDialog* d, const char* name = "content") {
  auto* l = d ? d->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  return l ? l->text() : QString();
}

// Every text the window shows: labels, fields, buttons, titles and tool
// tips of visible widgets, and what the visible item views show.
inline QStringList shownTexts() {
  QStringList out;
  for (QWidget* w : QApplication::allWidgets()) {
    if (!w->isVisible()) continue;
    out << w->windowTitle() << w->toolTip();
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->text();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) out << p->toPlainText();
    if (auto* t = qobject_cast<QTextEdit*>(w)) out << t->toPlainText();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model()) {
      QAbstractItemModel* m = v->model();
      for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r, 0);
        for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)}) {
          out << m->data(i, role).toString();
        }
      }
    }
  }
  out.removeAll(QString());
  return out;
}

// The marks among the shown texts.
inline QStringList shownSecrets(const QStringList& secrets) {
  QStringList found;
  const QStringList texts = shownTexts();
  for (const QString& secret : secrets) {
    for (const QString& t : texts) {
      if (t.contains(secret)) {
        found << secret + QStringLiteral(" in \"") + t.left(80) + QLatin1Char('"');
        break;
      }
    }
  }
  return found;
}

// The entry pages of the database that are alive (visible or not).
inline int pagesOf(Harness& s, const std::shared_ptr<kdbx::KdbxFile>& file) {
  int n = 0;
  for (auto* p : s.window->window->findChildren<EntryDetailsScreen*>()) {
    if (p->entry()->file() == file) ++n;
  }
  return n;
}

// The ways a user closes or locks a database: the list's menu → the
// database → Close/Lock, the entry page's menu → the database → Close/Lock,
// Lock Files by mouse and by keys, Preferences → "Lock all open files".
enum class Path { listManage, pageManage, lockByMouse, lockByKeys, preferencesLockAll };

inline bool fromList(Path path) { return path == Path::listManage || path == Path::lockByMouse || path == Path::lockByKeys; }
inline bool locksAll(Path path) { return path != Path::listManage && path != Path::pageManage; }

// Starts closing the database (the `databaseIndex`-th open one for the
// manage paths) by that way; `page` is the entry page the page's menu is
// used on (in one pane the page covers the list: Preferences is reached
// from the page then). The questions on the way are the caller's.
inline void closeBy(Harness& s, Path path, bool twoPane, EntryDetailsScreen* page, int databaseIndex) {
  QWidget* list = s.list();
  ASSERT_NE(list, nullptr);
  switch (path) {
    case Path::listManage:
    case Path::pageManage: {
      ASSERT_TRUE(path == Path::listManage || page);
      QToolButton* button = path == Path::listManage ? menuButtonWith(list, QStringLiteral("manageFile"))
                                                     : buttonOf(page, page->overflowMenu());
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(chooseFromMenu(button, QStringLiteral("manageFile"), false, databaseIndex));
      ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == QLatin1String("/manageFile"); }));
      auto* manage = qobject_cast<ManageFileScreen*>(s.nav().currentRoute()->widget());
      ASSERT_NE(manage, nullptr);
      auto* close = manage->findChild<QPushButton*>(QStringLiteral("closeButton"));
      ASSERT_NE(close, nullptr);
      ASSERT_TRUE(waitUntil([&]() { return close->isVisible(); }));
      click(close);
      break;
    }
    case Path::lockByMouse:
    case Path::lockByKeys:
      ASSERT_TRUE(chooseFromMenu(menuButtonWith(list, QStringLiteral("lockFiles")), QStringLiteral("lockFiles"),
                                 path == Path::lockByKeys));
      break;
    case Path::preferencesLockAll: {
      QWidget* from = twoPane || !page ? list : static_cast<QWidget*>(page);
      ASSERT_TRUE(chooseFromMenu(menuButtonWith(from, QStringLiteral("preferences")), QStringLiteral("preferences"),
                                 false));
      PreferencesScreen* prefs = nullptr;
      ASSERT_TRUE(waitUntil([&]() {
        for (auto* p : s.window->window->findChildren<PreferencesScreen*>()) {
          if (p->isVisible()) prefs = p;
        }
        return prefs != nullptr;
      }));
      ASSERT_TRUE(chooseFromMenu(menuButtonWith(prefs, QStringLiteral("lockAllFiles")), QStringLiteral("lockAllFiles"),
                                 false));
      break;
    }
  }
}

}  // namespace zentrel::pagelife
