#pragma once

// The screen tour: the real application window (the root view with its
// services on temporary folders), driven the way a user drives it. A `Tour`
// opens a page with a user action, grabs it, hands it to the look's page
// hook and leaves it again by its visible back control, by Escape and by
// Alt+Left, checking after each leave that the page shown before is shown
// again with the keyboard focus it had.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include "../start/start_test_support.h"
#include "app/bloc/app_data.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/utils/file_dialogs.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/app_bar.h"
#include "app/zentrel_app.h"
#include "fake_mailbox_service.h"
#include "fake_tavro_service.h"

namespace zentrel::tour {

// Called with every page (or dialog) the tour shows, once it is shown, and
// with the name the tour gives it and the layout ("/preferences [600]").
using PageHook = std::function<void(QWidget* page, const QString& route)>;

// How the application looks during a tour: its name (the folder of the
// grabs), the settings it starts with, the checks run on every page, and
// those run on a page right after it opened (before anything is done in it).
struct Look {
  QString name;
  std::function<void(AppDataBuilder&)> settings;
  PageHook onPage;
  PageHook onOpened;
};

// The production environment with every address of the maker on a closed
// local port, except the mailbox and message services the tour starts.
class TourEnv : public Production {
 public:
  FeatureFlags featureFlags() const override { return flags; }
  QString tavroEndpointUrl() const override { return tavroUrl; }
  QString websiteIconServiceUrl() const override { return QStringLiteral("http://127.0.0.1:9"); }
  QString websiteUrl() const override { return QStringLiteral("http://127.0.0.1:9/"); }
  QString documentationBaseUrl() const override { return QStringLiteral("http://127.0.0.1:9"); }
  QString repositoryUrl() const override { return QStringLiteral("http://127.0.0.1:9/repo"); }
  QString contributorsUrl() const override { return QStringLiteral("http://127.0.0.1:9/CONTRIBUTORS.md"); }

  FeatureFlags flags;
  QString tavroUrl = QStringLiteral("http://127.0.0.1:9/tavro");
};

// What the window shows: the current route of every shown navigator and
// the widget with the keyboard focus.
struct Shown {
  std::vector<std::pair<QPointer<Navigator>, Route*>> tops;
  QPointer<QWidget> focus;
  QList<QPointer<QDialog>> dialogs;
};

enum class Leave { backControl, escape, altLeft };

QString toString(Leave way);

// The file dialogs of the tour: answered from the harness's script, or,
// while `chooser` is set, the application's own chooser (the pages the
// tour visits).
class TourFileDialogs : public FileDialogs {
 public:
  explicit TourFileDialogs(std::shared_ptr<ScriptedFileDialogs> script) : _script(std::move(script)) {}
  bool chooser = false;
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override {
    return chooser ? _native.openFile(parent, std::move(request)) : _script->openFile(parent, std::move(request));
  }
  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override {
    return chooser ? _native.saveFile(parent, std::move(request)) : _script->saveFile(parent, std::move(request));
  }

 private:
  std::shared_ptr<ScriptedFileDialogs> _script;
  NativeFileDialogs _native;
};

class Tour {
 public:
  explicit Tour(Look look);
  ~Tour();

  // Starts the application (first run: onboarding) in a window of that size.
  // Its select-file screens offer two scripted cloud providers ("Dropbox",
  // signed in, and "WebDAV", signed out anew for every screen), the mailbox
  // service is `mailbox` and the message service `messages`.
  void start(QSize size);
  ZentrelApp& app() { return *_app; }
  QWidget* window() const;
  Navigator& root() { return *_app->navigator(); }
  // "600" or "1000": the folder of the grabs of the current width.
  void setLayout(const QString& layout) { _layout = layout; }
  void resize(QSize size);

  // Runs the events until nothing is pending.
  static void settle();
  Shown snapshot() const;
  // The shown widget of that name and type (the newest when several).
  template <typename T = QWidget>
  T* shown(const QString& name, QWidget* within = nullptr) const {
    QList<T*> all;
    const QWidgetList roots = within ? QWidgetList{within} : QApplication::topLevelWidgets();
    for (QWidget* r : roots) {
      if (!r->isVisible()) continue;
      if (auto* self = qobject_cast<T*>(r); self && r->objectName() == name) all << self;
      for (T* w : r->findChildren<T*>(name)) {
        if (w->isVisible()) all << w;
      }
    }
    return all.isEmpty() ? nullptr : all.constLast();
  }
  void click(QWidget* w);
  // Triggers the named item of a menu (after the menu has filled itself).
  bool chooseFromMenu(QMenu* menu, const QString& itemName);

  // Opens a page (a route, or a dialog window) with `open` and, for each
  // way of leaving, opens it again, grabs it as `name`, runs the look's hook
  // and `inside` (further visits from this page), and leaves it. False
  // when it failed (the failure is recorded as a test failure).
  bool visit(const QString& name, const std::function<void()>& open,
             const std::function<void(QWidget* page)>& inside = nullptr,
             std::vector<Leave> ways = {Leave::backControl, Leave::escape, Leave::altLeft});
  // A state of a page that is not a route (the drawer, search mode): opened
  // by `open`, shown while `isOpen`, left by `backControl` or the keys. The
  // look's hook sees `shownPart` (the part the user works in; none: the
  // whole window).
  bool visitState(const QString& name, const std::function<void()>& open, const std::function<bool()>& isOpen,
                  const std::function<void()>& backControl, std::vector<Leave> ways,
                  const std::function<QWidget*()>& shownPart = nullptr);

  // A dialog that `open` brings up answers the keys: opened, it shows its
  // default button as the default and has the keyboard there with its ring
  // (or on the field it asks for), Return presses that button once, and
  // Escape closes it without an answer (as Cancel). What the answer opened
  // is closed again. False when it failed (recorded as test failures).
  bool answerKeys(const QString& name, const std::function<void()>& open);
  // Closes what was opened since `before`: menus, dialogs and pages.
  void restoreShown(const Shown& before);
  // A list's row by the keys alone: `keys` (with the row focused) opens the
  // route or dialog `route`, as a click on the row does; it is closed
  // again. False when it failed (recorded as a test failure).
  bool opensByKeys(const QString& name, const std::function<void()>& keys, const QString& route);
  // `keys` opens the menu named `menu`; it is closed again.
  bool menuByKeys(const QString& name, const std::function<void()>& keys, const QString& menu);
  // What was opened by keys ("<name> [<layout>]").
  const QStringList& byKeys() const { return _byKeys; }
  // The links the application asked to open (none leaves the test).
  QList<QUrl> openedLinks;

  // Grabs the widget to <build>/screens/<look>/<layout>/<name>.png and runs the hook
  // (and the one for a page just opened when `opened`).
  void grab(QWidget* page, const QString& name, bool opened = false);
  const QStringList& visited() const { return _visited; }
  const QStringList& grabs() const { return _grabs; }

  starttest::StartHarness h{false};
  std::shared_ptr<TourFileDialogs> fileDialogs = std::make_shared<TourFileDialogs>(h.dialogs);
  test::FakeMailboxService mailbox;
  test::FakeTavroService messages;

 private:
  // The route or dialog that `open` brought up, compared with `before`.
  QWidget* openedPage(const Shown& before, Route** route) const;
  bool leave(QWidget* page, Route* route, Leave way, const QString& name);
  bool sameAsBefore(const Shown& before, QString& why) const;

  Look _look;
  std::shared_ptr<TourEnv> _env = std::make_shared<TourEnv>();
  NavigatorKey _key;
  std::unique_ptr<ZentrelApp> _app;
  QString _layout = QStringLiteral("1000");
  QStringList _visited;
  QStringList _byKeys;
  QStringList _grabs;
  // The widget the last click went to.
  QPointer<QWidget> _clicked;
};

}  // namespace zentrel::tour
