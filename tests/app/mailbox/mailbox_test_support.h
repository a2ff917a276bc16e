/*
 * Sets up what a mailbox test needs to run a real bloc: BlocRig overrides the platform and the
 * secure store, starts the fake service and hands out blocs whose feature flags point at it. A
 * test first puts tokens and failures into the rig's store and service, then calls bloc(). The
 * bloc's token load runs from the event loop, so the test has to wait or settle before it looks at
 * the outcome. The remaining helpers build mail records and turn a thrown error into text to
 * compare.
 */
#pragma once

// The mailbox service state against a fake service on 127.0.0.1 and an
// in-memory secure store with switchable failures.

#include <exception>
#include <functional>
#include <memory>

#include <QMap>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "base/async.h"
#include "base/zentrel_platform.h"
#include "fake_mailbox_service.h"
#include "log_capture.h"
#include "plugins/method_channel.h"
#include "plugins/secure_store/secure_store.h"
#include "task_wait.h"
#include "http/http_limits.h"

namespace zentrel::test {

// The timer lives in the coroutine's frame and so outlasts the suspension, but it fires only while
// an event loop runs.
inline QCoro::Task<void> pause(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

class MemorySecureStore : public SecureStore {
 public:
  enum class ReadError { none, auth, platform, missingPlugin, other };

  QMap<QString, QString> entries;
  // Each getStorage() call adds one entry here and one to requestedOptions at the same index.
  // Missing options are recorded as default ones, so the two cannot be told apart.
  QStringList requestedNames;
  QList<StorageFileInitOptions> requestedOptions;
  ReadError readError = ReadError::none;
  bool failWrite = false;
  bool failRemove = false;
  // At 0 a read finishes without suspending. Otherwise readError and entries are looked at after
  // the delay, so a test can still change them while a read is waiting.
  int readDelayMs = 0;
  // Counted before the delay and the failure switch, so unfinished and failed reads are included.
  int reads = 0;

  QCoro::Task<SecureStoreFile> getStorage(QString name, std::optional<StorageFileInitOptions> options) override {
    requestedNames << name;
    requestedOptions << options.value_or(StorageFileInitOptions{});
    co_return SecureStoreFile(this, name, AndroidPromptInfo::defaultPrompt());
  }
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override { co_return CanAuthenticateResponse::success; }
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return false; }
  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo) override {
    ++reads;
    if (readDelayMs > 0) {
      auto waiting = pause(readDelayMs);
      co_await waiting;
    }
    switch (readError) {
      case ReadError::auth: throw AuthException(AuthExceptionCode::userCanceled, QStringLiteral("canceled"));
      case ReadError::platform: throw PlatformException(QStringLiteral("channel"), QStringLiteral("broken"));
      case ReadError::missingPlugin:
        throw MissingPluginException(QStringLiteral("read"), QStringLiteral("secure_storage"));
      case ReadError::other: throw std::runtime_error("disk on fire");
      case ReadError::none: break;
    }
    // A missing entry gives nullopt, while an entry stored as an empty string comes back as a
    // value.
    if (!entries.contains(name)) co_return std::nullopt;
    const QString value = entries.value(name);
    co_return value;
  }
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo) override {
    // The pause makes the write suspend: the entry is not there until the event loop has run. A
    // refused write leaves the old entry as it was.
    auto waiting = pause(1);
    co_await waiting;
    if (failWrite) throw SecureStoreException(QStringLiteral("write refused"));
    entries.insert(name, content);
  }
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo) override {
    auto waiting = pause(1);
    co_await waiting;
    if (failRemove) throw SecureStoreException(QStringLiteral("delete refused"));
    // True if there was an entry to remove, false if there was none.
    co_return entries.remove(name) > 0;
  }
};

// Collects what reaches the unhandled-error sink while it lives.
class UnhandledErrors {
 public:
  // The handler captures this object, and the destructor clears the handler without bringing back
  // an earlier one, so only one collector should live at a time.
  UnhandledErrors() {
    setUnhandledErrorHandler([this](std::exception_ptr e) { errors.push_back(e); });
  }
  ~UnhandledErrors() { setUnhandledErrorHandler(nullptr); }
  std::vector<std::exception_ptr> errors;
};

inline const QString kEntry = QStringLiteral("ZentrelCloud");

struct BlocRig {
  explicit BlocRig(std::optional<QString> storageNamespace = std::nullopt) {
    PlatformInfo info = PlatformInfo::current();
    info.operatingSystem = QStringLiteral("linux");
    // A namespace set in the caller's own environment would change the entry's name, so it is
    // dropped before the test's own is put in.
    info.environment.remove(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"));
    if (storageNamespace) info.environment.insert(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), *storageNamespace);
    platform = std::make_unique<ZentrelPlatform::Override>(info);
    service.listen();
    // Only the service knows this token. The store starts empty, so a bloc finds a token at
    // start-up only after storeToken().
    service.addToken(QStringLiteral("T"), true);
  }
  // A test can end with the bloc's work still waiting on the service (the
  // reloads after a confirmation, a held answer): it ends here, while the
  // service is there, and not in the next test or at the process's exit.
  ~BlocRig() { endRunningRequests(); }

  FeatureFlags flags(bool on = true) const {
    const QString uri = service.baseUri().toString();
    return FeatureFlags([&](FeatureFlagsBuilder& b) {
      b.setZentrelCloud(on);
      b.setZentrelCloudUri(uri);
    });
  }

  // A new bloc; its start-up token load runs from the event loop.
  std::shared_ptr<ZentrelCloudBloc> bloc(bool on = true) {
    auto b = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(), flags(on));
    // Reset after construction, so signals sent by the constructor are not counted. The counter is
    // shared: a second bloc starts it again at 0, and both then add to it.
    notifications = 0;
    connections.push_back(QObject::connect(b.get(), &ZentrelCloudBloc::changed, [this] { ++notifications; }));
    return b;
  }

  // Stores a token as a previous run would have.
  void storeToken(const QString& token, bool confirmed) {
    // Goes straight into the map, past failWrite and the pause. T1 and false give
    // {"authToken":"T1","isConfirmed":false}. Call it before the new bloc's load has run.
    store->entries.insert(kEntry, QStringLiteral(R"({"authToken":"%1","isConfirmed":%2})")
                                      .arg(token, confirmed ? QStringLiteral("true") : QStringLiteral("false")));
  }

  // Lets queued work (start-up load, notifications) run.
  static void settle(int ms = 50) {
    QElapsedTimer t;
    t.start();
    // The condition itself ends the wait after ms; the limit, 1050 for the default 50, only leaves
    // room for a slow loop.
    waitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
  }

  // Method and raw target of every request, in order.
  QStringList requestLines() const {
    QStringList out;
    for (const HttpRequest& r : service.requests()) out << QString::fromLatin1(r.method + ' ' + r.target);
    return out;
  }

  std::unique_ptr<ZentrelPlatform::Override> platform;
  std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
  // Built from store, so it has to be declared after it.
  SecureStore::Override storeOverride{store};
  FakeMailboxService service;
  int notifications = 0;
  std::vector<QMetaObject::Connection> connections;
};

inline FakeMail fakeMail(const QString& id, bool isRead = false, const QByteArray& mime = {}) {
  FakeMail mail;
  mail.id = id;
  mail.subject = QStringLiteral("Subject ") + id;
  mail.sender = QStringLiteral("s@x.example");
  mail.mailboxEntryUuid = QStringLiteral("b1");
  mail.size = 10;
  mail.isRead = isRead;
  // For id m1 the default source has the subject "Hello m1" while the record says "Subject m1",
  // which shows where a displayed subject came from. The size stays 10 whatever the source's
  // length.
  mail.mime = mime.isEmpty() ? QByteArray("Subject: Hello ") + id.toUtf8() + "\r\n\r\nBody\r\n" : mime;
  return mail;
}

inline zentrel_cloud::EmailMessage emailMessage(const QString& id, bool isRead = false) {
  zentrel_cloud::EmailMessage m;
  m.id = id;
  m.isRead = isRead;
  return m;
}

// E is caught first, so a bare message proves the type as well as the text; other standard
// exceptions get a prefix. Errors of a task show up only if fn waits for it.
template <typename E>
QString errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QStringLiteral("other error: ") + QString::fromUtf8(e.what());
  }
  return QStringLiteral("no error");
}

}  // namespace zentrel::test
