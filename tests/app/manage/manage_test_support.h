/*
 * Opens a database through the registry, shows its management screen in an active window and
 * drives it with real mouse and key events. A test calls `show` first, since the other helpers go
 * through the window and screen it creates; after that it clicks, waits for a dialog by its route
 * name, answers it and reads rows, routes or file bytes. `click`, `press` and `escape` process
 * pending events before they return, while longer work has to be awaited with `waitUntil` and
 * `idle`. The two free functions work through keepassxc-cli, so files come from and are checked by
 * another program.
 */
#pragma once

// The database management screen in a real window: a database opened
// through the registry (a local file, a URL served on 127.0.0.1 or a file of
// the fake cloud provider), the screen pushed on a navigator, and helpers to
// read its rows and answer its dialogs.

#include <memory>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/storage/file_source_url.h"
#include "app/ui/screens/manage_file/circle_color.h"
#include "app/ui/screens/manage_file/color_picker_dialog.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "app/utils/file_dialogs.h"
#include "base/zentrel_platform.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "fake_http_server.h"
#include "keepassxc_cli.h"

namespace zentrel::managetest {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using test::waitUntil;

// A KDBX 3.1 database written by keepassxc-cli (its default format: AES
// cipher, Salsa20 inner stream, AES-KDF) with the password "pw".
inline QString createCli31(test::KeepassxcCli& cli, const QString& name) {
  EXPECT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
  const QString path = cli.path(name + ".kdbx");
  // `-p` asks for the password and its repetition, hence the two input lines. `-t` is the wanted
  // decryption time in milliseconds, not a number of rounds.
  cli.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
           QStringLiteral("100"), path},
          "pw\npw\n");
  return path;
}

// `keepassxc-cli db-info` of the database (password "pw").
inline QString cliInfo(test::KeepassxcCli& cli, const QString& path) {
  return QString::fromUtf8(cli.run({QStringLiteral("db-info"), QStringLiteral("-q"), path}, "pw\n"));
}

// The database, its registry and the window of one test. Members depend on the order they are
// declared in: `fx` comes first and so outlives the window that uses its blocs.
struct Harness {
  registrytest::Fixture fx;
  // The source given to `show`. It is not updated when Save As moves the screen to another one.
  FileSourcePtr source;
  std::shared_ptr<kdbx::KdbxFile> file;
  std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
  std::unique_ptr<NavigatorWindow> window;
  // Owned by the window's navigator and null until `show` has run. Once the screen has closed
  // itself the pointer must not be used, nor the helpers that go through `body()`.
  ManageFileScreen* screen = nullptr;

  // Takes the window down while the fixture, the file and the scripted dialogs are all still
  // alive.
  ~Harness() { window.reset(); }

  // Opens the source with the password and shows the screen for it.
  void show(FileSourcePtr s, const QString& pw = "pw") {
    source = std::move(s);
    file = fx.open(source, pw).kdbxFile();
    // The scope wants a shared pointer, but the fixture keeps the ownership; the empty deleter
    // stops the window from destroying the bloc.
    std::shared_ptr<KdbxBloc> bloc(fx.bloc.get(), [](KdbxBloc*) {});
    window = std::make_unique<NavigatorWindow>([&](Scope& scope) {
      scope.provide<KdbxBloc>(bloc);
      scope.provide<AppDataBloc>(fx.appData);
      scope.provide<CloudStorageBloc>(fx.cloud);
      scope.provide<FileDialogs>(dialogs);
    });
    window->window->resize(700, 800);
    window->window->activateWindow();
    QApplication::setActiveWindow(window->window.get());
    // Key events and focus need an active window, so the screen is pushed only after waiting for
    // that.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    window->navigator->push(ManageFileScreen::route(source));
    processEvents();
    screen = qobject_cast<ManageFileScreen*>(window->navigator->currentRoute()->widget());
    ASSERT_NE(screen, nullptr);
  }
  FileSourcePtr local(const QString& path) {
    // Each call makes a new uuid, so two sources for the same path do not share one.
    return std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  }

  KdbxBloc& bloc() { return *fx.bloc; }
  ManageFile* body() const { return screen->body(); }
  QWidget* row(const char* name) const { return body()->findChild<QWidget*>(QString::fromLatin1(name)); }
  QString title(const char* rowName) const {
    // The row has to exist, as its pointer is used unchecked; a row without such a label gives an
    // empty text.
    auto* l = row(rowName)->findChild<QLabel*>(QStringLiteral("title"));
    return l ? l->text() : QString();
  }
  QString subtitle(const char* rowName) const {
    auto* l = row(rowName)->findChild<QLabel*>(QStringLiteral("subtitle"));
    return l ? l->text() : QString();
  }
  template <typename T = QAbstractButton>
  T* button(const char* name) const {
    return body()->findChild<T*>(QString::fromLatin1(name));
  }
  CircleColor* dot() const { return body()->findChild<CircleColor*>(); }
  // The recent-file record's colour code of the open database.
  std::optional<std::int64_t> colorCode() {
    auto record = bloc().fileForFileSource(*source);
    EXPECT_TRUE(record.has_value());
    // Empty for a record without a colour as well as for a missing record, but the latter also
    // fails the expectation above.
    return record ? record->openedFile()->colorCode() : std::nullopt;
  }
  bool idle() const { return !body()->tasks()->isBusy(); }

  QStringList routes() const { return window->navigator->routeNames(); }
  QDialog* dialog() const { return window->topDialog(); }
  QString routeName() const {
    Route* r = window->navigator->currentRoute();
    return r ? r->name() : QString();
  }
  bool waitDialog(const QString& route, int timeoutMs = 20000) {
    // Both parts are needed: a dialog may be open that is not the one waited for.
    return waitUntil([&]() { return dialog() && routeName() == route; }, timeoutMs);
  }
  QString dialogLabel(const char* name) const {
    auto* l = dialog() ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
  template <typename T = QAbstractButton>
  T* dialogButton(const char* name) const {
    return dialog() ? dialog()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  void click(QWidget* w) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    processEvents();
  }
  void press(const char* name) { click(dialogButton<QAbstractButton>(name)); }
  // Replaces the text of the prompt that opens with `text` and confirms it.
  void answerPrompt(const QString& text) {
    ASSERT_TRUE(waitDialog(QStringLiteral("/dialog/prompt/simple")));
    auto* field = dialog()->findChild<QLineEdit*>(QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    // Clears what the prompt was filled with; typing an empty `text` then leaves the field empty.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
    press("ok");
  }
  void escape() {
    ASSERT_NE(dialog(), nullptr);
    QTest::keyClick(dialog(), Qt::Key_Escape);
    processEvents();
  }
  // The texts of visible widgets (labels, fields, buttons, window titles)
  // that contain any of `words`.
  QStringList shownTextsWith(const QStringList& words) const {
    QStringList found;
    for (QWidget* w : QApplication::allWidgets()) {
      if (!w->isVisible()) continue;
      QStringList texts{w->windowTitle(), w->toolTip()};
      if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
      if (auto* e = qobject_cast<QLineEdit*>(w)) texts << e->text();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
      for (const QString& t : texts) {
        for (const QString& word : words) {
          // Every string contains the empty one, so an empty word is skipped. Case is ignored:
          // "Vault" also finds "vault.kdbx".
          if (!word.isEmpty() && t.contains(word, Qt::CaseInsensitive)) found << t;
        }
      }
    }
    found.removeDuplicates();
    return found;
  }
  QString snack() const {
    SnackBar* s = SnackBar::current(window->window.get());
    // A dismissed bar can still be the current one, so it counts as no message.
    return s && !s->isDismissed() ? s->text() : QString();
  }
};

}  // namespace zentrel::managetest
