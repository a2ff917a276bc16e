#pragma once

// The main scaffold, the locked screen and the save-as sheet in a real
// window: the application's services (start harness) with databases made by
// keepassxc-cli and opened through the registry, a root navigator whose scope
// holds what the root view provides, and helpers to find list rows, answer
// dialogs and wait for routes.

#include <memory>
#include <optional>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "../start/start_test_support.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/locked_screen.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/flows/unsaved_changes.h"
#include "kdbx/kdbx.h"

namespace zentrel::scaffoldtest {

using frame_test::processEvents;
using starttest::click;
using test::waitUntil;

inline QString title(const kdbx::KdbxEntry& e) {
  const auto v = e.getString(kdbx::KdbxKeyCommon::title());
  return v ? v->getText() : QString();
}

// Shows the entry in the detail pane of the two-pane layout and types the
// text at the end of the field's editor (not applied); gives that editor.
inline QPlainTextEdit* typeIntoEntryPage(MainAppTabletScaffold& tablet, std::shared_ptr<kdbx::KdbxEntry> entry,
                                         const QString& key, const QString& text) {
  tablet.onEntrySelected(std::move(entry), EntrySelectionType::activeOpen);
  processEvents();
  Route* top = tablet.detailNavigator()->currentRoute();
  auto* page = top ? qobject_cast<EntryDetailsScreen*>(top->widget()) : nullptr;
  EntryField* row = page ? page->rowFor(key) : nullptr;
  auto* editor = row ? row->findChild<QPlainTextEdit*>() : nullptr;
  if (!editor) {
    ADD_FAILURE() << "no editor of " << key.toStdString() << " on the entry page";
    return nullptr;
  }
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  QTest::keyClicks(editor, text);
  processEvents();
  return editor;
}

struct Harness {
  starttest::StartHarness h;
  starttest::CliDatabases dbs;
  // Replaces the scope's cloud storage registry (none: the application's).
  std::shared_ptr<CloudStorageBloc> cloud;
  // More services for the scope.
  std::function<void(Scope&)> moreServices;
  std::unique_ptr<frame_test::NavigatorWindow> window;

  // A keepassxc-cli database with entries of these titles, password "pw".
  QString database(const QString& name, const QStringList& titles) {
    const QString path = dbs.create(name, QStringLiteral("pw"));
    for (const QString& t : titles) {
      dbs.cli.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), t + QStringLiteral("-user"), path, t},
                  QByteArray("pw\n"));
    }
    return path;
  }
  // Opens the file through the registry (quick unlock when asked).
  KdbxOpenedFile open(const QString& path, bool quickUnlock = false) {
    auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
    auto results = registrytest::Fixture::openAllWith(h.bloc(), source, registrytest::password(QStringLiteral("pw")),
                                                      quickUnlock);
    EXPECT_FALSE(results.empty());
    processEvents();
    return results.back().kdbxOpenedFile;
  }
  std::shared_ptr<kdbx::KdbxEntry> entry(const KdbxOpenedFile& f, const QString& t) {
    for (const auto& e : f.kdbxFile()->rootGroup()->getAllEntries()) {
      if (title(*e) == t) return e;
    }
    ADD_FAILURE() << "no entry " << t.toStdString();
    return nullptr;
  }

  // A window of that size whose root navigator starts with the route.
  void show(RoutePtr first, QSize size = QSize(1000, 700)) {
    auto& s = h;
    window = std::make_unique<frame_test::NavigatorWindow>(
        [this, &s](Scope& scope) {
          scope.provide<Deps>(s.deps.deps);
          scope.provide<Env>(s.deps.env);
          scope.provide<EnvAppBase>(s.deps.env);
          scope.provide<Analytics>(s.deps.deps->analytics());
          scope.provide<AppDataBloc>(s.deps.deps->appDataBloc());
          scope.provide<KdbxBloc>(s.deps.deps->kdbxBloc());
          scope.provide<CloudStorageBloc>(cloud ? cloud : s.deps.deps->cloudStorageBloc());
          scope.provide<FileDialogs>(s.dialogs);
          scope.provideStream<AppData>(s.appData);
          scope.provideStream<OpenedKdbxFiles>(s.openedFiles);
          if (moreServices) moreServices(scope);
        },
        false);
    window->window->layout()->setContentsMargins(0, 0, 0, 0);
    window->window->resize(size);
    window->window->activateWindow();
    QApplication::setActiveWindow(window->window.get());
    if (first) window->navigator->push(first);
    processEvents();
  }
  Navigator& nav() { return *window->navigator; }
  QStringList routes() { return nav().routeNames(); }
  QDialog* dialog() { return window->topDialog(); }
  bool waitRoutes(const QStringList& expected) {
    return waitUntil([&]() { return routes() == expected; }, 5000);
  }
  bool waitDialog(const QString& route, Navigator* on = nullptr) {
    Navigator* n = on ? on : &nav();
    return waitUntil(
        [&]() { return n->currentRoute() && n->currentRoute()->isDialog() && n->currentRoute()->name() == route; },
        5000);
  }
  QDialog* dialogOn(Navigator* n) {
    Route* r = n->currentRoute();
    return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
  }
  void press(QDialog* d, const char* button) {
    ASSERT_NE(d, nullptr);
    auto* b = d->findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr) << button;
    click(b);
  }
  static QString labelText(QWidget* root, const char* name) {
    auto* l = root ? root->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }

  MainAppScaffold* scaffold() {
    for (const auto& r : nav().routes()) {
      if (auto* s = qobject_cast<MainAppScaffold*>(r->widget())) return s;
    }
    return nullptr;
  }
  MainAppTabletScaffold* tablet() { return scaffold()->tabletScaffold(); }
  Navigator* detail() { return tablet()->detailNavigator(); }
  // The password list of the layout shown.
  PasswordList* list() {
    Navigator* n = scaffold()->isTwoPane() ? tablet()->listNavigator() : scaffold()->phoneNavigator();
    for (const auto& r : n->routes()) {
      if (auto* l = qobject_cast<PasswordList*>(r->widget())) return l;
    }
    return nullptr;
  }
  // The list's rows; null while the list shows none (no list, or its
  // content not built yet).
  password_list::PasswordListView* view() {
    PasswordList* l = list();
    return l && l->content() ? l->content()->listView() : nullptr;
  }
};

}  // namespace zentrel::scaffoldtest
