#pragma once

// Shared helpers of the start and unlock screen tests: the application's
// services on temporary folders with a credential store fake, a shown
// window whose navigator scope holds what the root view provides (with a
// scripted file dialog), and databases written by keepassxc-cli.

#include <memory>

#include <QDialog>
#include <QLabel>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/widgets/screen_task.h"
#include "app/utils/file_dialogs.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "base/zentrel_platform.h"
#include "keepassxc_cli.h"
#include "plugins/document_picker/document_picker.h"
#include "plugins/fake_method_channel.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"

namespace zentrel::starttest {

using frame_test::processEvents;
using test::waitUntil;

// A credential store that can authenticate (unless told otherwise) and
// answers the AppArmor probe as told.
class StartSecureStore : public registrytest::FakeSecureStore {
 public:
  bool appArmorDenied = false;
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return appArmorDenied; }
};

struct StartHarness {
  frame_test::DepsHarness deps;
  std::shared_ptr<registrytest::TempPathUtils> paths = std::make_shared<registrytest::TempPathUtils>();
  PathUtils::Override pathsOverride{paths};
  std::shared_ptr<StartSecureStore> store = std::make_shared<StartSecureStore>();
  SecureStore::Override storeOverride{store};
  std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
  std::shared_ptr<ValueStream<AppData>> appData = std::make_shared<ValueStream<AppData>>();
  std::shared_ptr<ValueStream<OpenedKdbxFiles>> openedFiles = std::make_shared<ValueStream<OpenedKdbxFiles>>();
  // Cloud providers of the screen's own registry (none: the build's defaults).
  std::shared_ptr<CloudStorageProviderFactories> factories;
  // The environment the screens see (none: the services' own).
  std::shared_ptr<EnvAppBase> env;
  // The native sides of the document picker and of the bookmarks.
  std::shared_ptr<FakeMethodChannel> pickerChannel =
      std::make_shared<FakeMethodChannel>(QString::fromLatin1(kDocumentPickerChannelName));
  std::shared_ptr<FakeEventChannel> pickerEvents = std::make_shared<FakeEventChannel>();
  std::shared_ptr<DocumentPicker> picker = std::make_shared<DocumentPicker>(
      pickerChannel, pickerEvents, [p = paths]() { return p->root() + QStringLiteral("/tmp"); });
  std::shared_ptr<FakeMethodChannel> bookmarksChannel =
      std::make_shared<FakeMethodChannel>(QString::fromLatin1(kScopedBookmarksChannelName));
  std::shared_ptr<ScopedBookmarks> bookmarks = std::make_shared<ScopedBookmarks>(bookmarksChannel);
  std::vector<Subscription> subscriptions;
  std::unique_ptr<frame_test::NavigatorWindow> window;

  explicit StartHarness(bool canAuthenticate = true) {
    store->answer = canAuthenticate ? CanAuthenticateResponse::success : CanAuthenticateResponse::unsupported;
    bloc().setSecureStore(store);
    test::wait(deps.deps->appDataBloc()->store().load());
    // The first-launch bookkeeping writes the settings once; let it land
    // before any screen counts settings changes.
    test::wait(deps.deps->appDataBloc()->waitForBookkeeping());
    subscriptions.push_back(deps.deps->appDataBloc()->store().changes().listen([this](const AppData& d) {
      appData->add(d);
    }));
    subscriptions.push_back(bloc().openedFilesChanged().listen([this](const OpenedKdbxFiles& f) {
      openedFiles->add(f);
    }));
  }
  ~StartHarness() {
    window.reset();
    subscriptions.clear();
  }

  KdbxBloc& bloc() { return *deps.deps->kdbxBloc(); }
  AppDataBloc& appDataBloc() { return *deps.deps->appDataBloc(); }

  // A window with a navigator holding the first page (none: empty).
  void show(RoutePtr first = nullptr) {
    window = std::make_unique<frame_test::NavigatorWindow>(
        [this](Scope& s) {
          s.provide<Deps>(deps.deps);
          s.provide<Env>(env ? env : deps.env);
          s.provide<EnvAppBase>(env ? env : deps.env);
          s.provide<Analytics>(deps.deps->analytics());
          s.provide<AppDataBloc>(deps.deps->appDataBloc());
          s.provide<KdbxBloc>(deps.deps->kdbxBloc());
          s.provide<CloudStorageBloc>(deps.deps->cloudStorageBloc());
          s.provide<FileDialogs>(dialogs);
          s.provideStream<AppData>(appData);
          s.provideStream<OpenedKdbxFiles>(openedFiles);
          s.provide<DocumentPicker>(picker);
          s.provide<ScopedBookmarks>(bookmarks);
          if (factories) s.provide<CloudStorageProviderFactories>(factories);
        },
        false);
    if (first) window->navigator->push(first);
    processEvents();
  }
  Navigator& nav() { return *window->navigator; }
  QStringList routes() { return nav().routeNames(); }
  template <typename T>
  T* top() {
    Route* r = nav().currentRoute();
    return r ? qobject_cast<T*>(r->widget()) : nullptr;
  }

  // The documents folder of the mobile systems.
  QString documents() const { return paths->root() + QStringLiteral("/docs"); }
  // The picker's next answer: the user picks a document whose copy (made
  // by the picker, removed after use) holds the bytes.
  QString answerPick(const QString& identifier, const QByteArray& bytes,
                     std::optional<QString> fileName = QStringLiteral("db.kdbx")) {
    QDir().mkpath(paths->root() + QStringLiteral("/native"));
    const QString copy = paths->root() + QStringLiteral("/native/") + identifier + QStringLiteral(".copy");
    QFile f(copy);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    ChannelValue r = ChannelValue::object();
    r["identifier"] = toChannelText(identifier);
    r["persistable"] = "true";
    r["uri"] = toChannelText(QStringLiteral("content://docs/") + identifier);
    r["fileName"] = channelOptionalText(fileName);
    r["path"] = toChannelText(copy);
    pickerChannel->answer(QStringLiteral("openFilePicker"), r);
    return copy;
  }
  // The picker's next answer: the user cancels.
  void answerPickCancelled() { pickerChannel->answer(QStringLiteral("openFilePicker"), nullptr); }

  // Records a recent file as the registry does after an open.
  void addRecent(FileSourcePtr source, const QString& name) {
    test::wait(appDataBloc().openedFile(std::move(source), name));
    processEvents();
  }
};

// Databases made by keepassxc-cli in its own folder.
struct CliDatabases {
  test::KeepassxcCli cli;

  // A database protected by the password (and the key file, when given).
  QString create(const QString& name, const QString& password, const QString& keyFile = QString()) {
    EXPECT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
    const QString path = cli.path(name + ".kdbx");
    QStringList args{QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("100")};
    QByteArray input;
    if (!password.isNull()) {
      args << QStringLiteral("-p");
      input = (password + "\n" + password + "\n").toUtf8();
    }
    if (!keyFile.isEmpty()) args << QStringLiteral("--set-key-file") << keyFile;
    cli.run(args << path, input);
    return path;
  }
  // A key file of 64 hexadecimal characters.
  QString keyFile(const QString& name) {
    cli.write(name, QByteArray("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    return cli.path(name);
  }
  QString copy(const QString& from, const QString& name) {
    const QString to = cli.path(name);
    QFile::copy(from, to);
    return to;
  }
};

// The visible text of a named label in the widget ("" when hidden or absent).
inline QString shownText(QWidget* root, const QString& name) {
  auto* l = root ? root->findChild<QLabel*>(name) : nullptr;
  return l && l->isVisible() ? l->text() : QString();
}

inline void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton);
  processEvents();
}

// While it lives, an error that nobody awaited goes where it goes in the
// application: to its handler, which shows the "Unexpected Error" dialog
// (route "/dialog/alert/error") over the navigator.
struct UnexpectedErrorDialogs {
  explicit UnexpectedErrorDialogs(Navigator& navigator) {
    app_start::rootNavigatorKey().attach(&navigator);
    setUnhandledErrorHandler(app_start::guardedErrorHandler);
  }
  ~UnexpectedErrorDialogs() {
    setUnhandledErrorHandler(nullptr);
    app_start::rootNavigatorKey().attach(nullptr);
  }
  UnexpectedErrorDialogs(const UnexpectedErrorDialogs&) = delete;
  UnexpectedErrorDialogs& operator=(const UnexpectedErrorDialogs&) = delete;
};

}  // namespace zentrel::starttest
