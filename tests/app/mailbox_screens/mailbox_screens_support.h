/*
 * Gives each mailbox test one rig that joins a fake service, a database registry, recorded
 * analytics and a window. A test seeds the service and opens its databases, calls makeBloc, then
 * show, which hands all of these to the screens through a scope. After that the helpers find
 * widgets by object name, click them, and read back what the window shows and what the service was
 * asked. Most helpers reach through the window, so show must come first.
 */
#pragma once

// The mailbox screens in a real window against the fake mailbox service on
// 127.0.0.1: the real mailbox bloc (its token in an in-memory secure store),
// the real database registry with small databases, recorded analytics, a
// recorded URL and file opener and the real temporary-file writer over a
// folder of the test.

#include <memory>
#include <optional>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "../mailbox/mailbox_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/bloc/analytics.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/format_utils.h"
#include "app/utils/path_utils.h"
#include "kdbx/kdbx.h"

namespace zentrel::mailtest {

using frame_test::processEvents;
using test::waitUntil;

// Every link and file handed to the desktop, answered with `answer`.
struct UrlRecorder {
  QStringList opened;
  bool answer = true;
  UrlRecorder() {
    // The opener is shared by the whole process and captures this recorder, so the destructor has
    // to take it out again.
    DialogUtils::setUrlOpener([this](QUrl url) -> QCoro::Task<bool> {
      opened << url.toString();
      co_return answer;
    });
  }
  ~UrlRecorder() { DialogUtils::setUrlOpener(nullptr); }
};

// The real temporary-file writer over a folder of the test.
class TempDirPaths : public PathUtilsDefault {
 public:
  QString root() const { return _dir.path(); }

 protected:
  QString retrieveAppDataDirectory() override { return _dir.filePath("data"); }
  QString retrieveApplicationDocumentsDirectory() override { return _dir.filePath("docs"); }
  // Temporary files land directly in root(), beside the data and docs paths, and go when the
  // QTemporaryDir is destroyed.
  QString retrieveTemporaryDirectory() override { return _dir.path(); }

 private:
  QTemporaryDir _dir;
};

struct ScreenRig {
  // Members are destroyed in reverse order, so the service, the databases and the analytics folder
  // outlive the analytics, the bloc and the window that use them.
  test::BlocRig cloud;
  registrytest::Fixture fx;
  QTemporaryDir analyticsDir;
  std::shared_ptr<frame_test::RecordingSender> sender = std::make_shared<frame_test::RecordingSender>();
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<ValueStream<std::shared_ptr<ZentrelCloudBloc>>> blocs =
      std::make_shared<ValueStream<std::shared_ptr<ZentrelCloudBloc>>>();
  std::shared_ptr<ZentrelCloudBloc> bloc;
  std::unique_ptr<frame_test::NavigatorWindow> window;
  test::UnhandledErrors unhandled;

  ScreenRig() {
    analytics = std::make_shared<Analytics>(std::make_shared<Production>(),
                                            frame_test::recordingAnalytics(sender, analyticsDir.path()));
    waitUntil([this]() { return analytics->isReady(); });
  }
  ~ScreenRig() {
    // The screens go before the bloc they use is disposed. The bloc is null if makeBloc was never
    // called.
    window.reset();
    if (bloc) bloc->dispose();
  }

  // A bloc that starts from the stored token (none when not given).
  void makeBloc(std::optional<std::pair<QString, bool>> token = std::nullopt, bool on = true) {
    if (token) {
      // The service must know the token and the store must hold it before the bloc is made, since
      // the bloc reads it at its start.
      cloud.service.addToken(token->first, token->second);
      cloud.storeToken(token->first, token->second);
    }
    bloc = cloud.bloc(on);
    blocs->add(bloc);
    // Without a token there is no status to wait for and the condition holds at once.
    waitUntil([this, token]() { return !token || bloc->tokenStatus() != TokenStatus::none; });
    processEvents();
  }

  // The file is built in memory, saved, and opened again through the registry. The result is
  // therefore a fresh copy: changes to the object given to `fill` after this have no effect, but
  // UUIDs noted there still match.
  KdbxOpenedFile openDb(const QString& name, const std::function<void(kdbx::KdbxFile&)>& fill) {
    auto file = fx.format().create(registrytest::password(QStringLiteral("pw")), name);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    if (fill) fill(*file);
    const QByteArray bytes = test::wait(fx.format().save(file));
    return fx.open(fx.localFile(name, bytes));
  }

  void show(RoutePtr route, QSize size = {640, 720}) {
    window = std::make_unique<frame_test::NavigatorWindow>([this](Scope& scope) {
      // The empty deleter makes this a non-owning pointer: the fixture keeps ownership of its
      // bloc.
      scope.provide<KdbxBloc>(std::shared_ptr<KdbxBloc>(fx.bloc.get(), [](KdbxBloc*) {}));
      scope.provide<AppDataBloc>(fx.appData);
      scope.provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(qApp)));
      scope.provide<FormatUtils>(std::make_shared<FormatUtils>(QStringLiteral("en")));
      scope.provide<Analytics>(analytics);
      scope.provideStream<std::shared_ptr<ZentrelCloudBloc>>(blocs);
    });
    window->window->resize(size);
    window->window->activateWindow();
    // Qt reports a focus widget only in an active window, and tests wait for a prompt's field to
    // have the focus.
    QApplication::setActiveWindow(window->window.get());
    if (route) window->navigator->push(route);
    processEvents();
  }

  Navigator& nav() const { return *window->navigator; }
  // While a dialog is open this is the dialog's route, which waitDialog relies on.
  QString routeName() const {
    Route* r = nav().currentRoute();
    return r ? r->name() : QString();
  }
  QWidget* page() const {
    Route* r = nav().currentPage();
    return r ? r->widget() : nullptr;
  }
  QDialog* dialog() const { return window->topDialog(); }
  bool waitDialog(const QString& route, int ms = 5000) const {
    return waitUntil([&]() { return dialog() && routeName() == route; }, ms);
  }
  // Empty also when there is no dialog or no such label.
  QString dialogText(const char* name) const {
    auto* l = dialog() ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
  void press(const char* button) {
    auto* b = dialog() ? dialog()->findChild<QPushButton*>(QString::fromLatin1(button)) : nullptr;
    // A failed assertion leaves only this helper; the calling test runs on unless it checks for
    // it.
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
    processEvents();
  }
  QString snack() const {
    SnackBar* s = SnackBar::current(window->window.get());
    return s && !s->isDismissed() ? s->text() : QString();
  }
  template <typename W>
  W* find(const char* name) const {
    return window->window->findChild<W*>(QString::fromLatin1(name));
  }

  // The actions of the cloudAuth events, in order.
  QStringList cloudAuthActions() const {
    static const QStringList known = {"authSend", "authSuccess", "authResend", "authCanceled"};
    QStringList out;
    for (const auto& hit : sender->hitsOfType("event")) {
      for (const QString& v : hit.values()) {
        if (known.contains(v)) out << v;
      }
    }
    return out;
  }
  // Method and path of the requests to the fake service, in order.
  QStringList requests() const { return cloud.requestLines(); }
  // Counts by substring: "PUT /api/mailbox/update" also counts "PUT
  // /api/mailbox/update/one%40mail.example".
  int countRequests(const QString& line) const { return requests().filter(line).size(); }
};

inline test::FakeMailbox fakeMailbox(const QString& id, const QString& address, const QString& label = {},
                                     const QString& entryUuid = {}, bool disabled = false) {
  // Fields not set here, such as createdAt, keep the defaults of FakeMailbox.
  test::FakeMailbox m;
  m.id = id;
  m.address = address;
  m.label = label;
  m.entryUuid = entryUuid;
  m.isDisabled = disabled;
  return m;
}

}  // namespace zentrel::mailtest
