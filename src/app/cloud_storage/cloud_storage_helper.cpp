#include "app/cloud_storage/cloud_storage_helper.h"

#include <map>

#include "app/env/env.h"
#include "base/async_mutex.h"
#include "base/logging.h"
#include "base/secret_json.h"
#include "base/secret_wipe.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.cloud_storage_helper");
  return l;
}

// One lock per entry name for the whole process (all on the UI thread).
std::shared_ptr<AsyncMutex> entryLock(const QString& name) {
  static std::map<QString, std::shared_ptr<AsyncMutex>> locks;
  auto& lock = locks[name];
  if (!lock) lock = std::make_shared<AsyncMutex>();
  return lock;
}

// The entry holds every provider's sign-in (passwords, tokens): it is read
// and written so that no copy of them is left behind (see SecretJsonObject),
// and each text of it is overwritten when a step ends.

// The decoded entry: an object, or none when the text is not a JSON object.
std::optional<SecretJsonObject> decodeObject(const std::optional<QString>& text) {
  if (!text) return SecretJsonObject();
  return SecretJsonObject::parse(*text);
}

// Wipes the text read and the text written when a step of the helper ends,
// whichever way (the decoded entry wipes itself).
struct EntryTexts {
  std::optional<QString> read;
  QString written;
  ~EntryTexts() {
    if (read) wipeText(*read);
    wipeText(written);
  }
};

}  // namespace

CloudStorageHelper::CloudStorageHelper(std::shared_ptr<Env> env, PathUtils& pathUtils, SecureStore* store)
    : _env(std::move(env)), _pathUtils(pathUtils), _store(store) {}

QString CloudStorageHelper::entryName() const {
  const std::optional<QString> ns =
      _env ? _env->storageNamespace() : EnvAppBase::storageNamespaceFromEnvironment();
  return ns.value_or(QString()) + QStringLiteral("CloudProviderCreds");
}

StorageFileInitOptions CloudStorageHelper::entryOptions() {
  StorageFileInitOptions options;
  options.authenticationValidityDurationSeconds = 10;
  options.authenticationRequired = false;
  return options;
}

QCoro::Task<SecureStoreFile> CloudStorageHelper::entry() {
  if (!_entry) {
    SecureStore& store = _store ? *_store : SecureStore::instance();
    QCoro::Task<SecureStoreFile> getting = store.getStorage(entryName(), entryOptions());
    SecureStoreFile file = co_await std::move(getting);
    if (!_entry) _entry = std::move(file);
  }
  // A copy: the task takes its result by moving it.
  SecureStoreFile handle = *_entry;
  co_return handle;
}

QCoro::Task<std::optional<QString>> CloudStorageHelper::loadCredentials(QString providerId) {
  QCoro::Task<SecureStoreFile> getting = entry();
  const SecureStoreFile file = co_await std::move(getting);
  const std::shared_ptr<AsyncMutex> lock = entryLock(file.name());
  auto guard = co_await lock->lock();
  EntryTexts texts;
  std::optional<QString>& text = texts.read;
  try {
    QCoro::Task<std::optional<QString>> reading = file.read();
    text = co_await std::move(reading);
  } catch (const SecureStoreUnavailableException& e) {
    // Nothing can be stored where there is no store: no sign-in is kept.
    logger().warning(QStringLiteral("The credential store cannot be reached; no stored cloud credentials."), e);
    text.reset();
  } catch (...) {
    if (!ZentrelPlatform::isWindows()) throw;
    logger().warning(QStringLiteral("Unable to read stored cloud credentials."), std::current_exception());
    text.reset();
  }
  const std::optional<SecretJsonObject> object = decodeObject(text);
  if (!object) {
    throw kdbx::FormatException(QStringLiteral("Stored cloud storage credentials are not a JSON object."));
  }
  const SecretJsonObject::Member* member = object->find(providerId);
  if (!member || (!member->isText && member->value == QLatin1String("null"))) co_return std::nullopt;
  if (!member->isText) {
    throw kdbx::TypeError(QStringLiteral("Stored cloud storage credentials of ") + providerId +
                          QStringLiteral(" are not a text."));
  }
  // Moved on: the caller, its only holder then, wipes it.
  std::optional<QString> found = member->value;
  co_return found;
}

QCoro::Task<void> CloudStorageHelper::saveCredentials(QString providerId, QString credentials) {
  QCoro::Task<SecureStoreFile> getting = entry();
  const SecureStoreFile file = co_await std::move(getting);
  const std::shared_ptr<AsyncMutex> lock = entryLock(file.name());
  auto guard = co_await lock->lock();
  // A failed read raises here: nothing is written over an entry we could not see.
  EntryTexts texts;
  WipeOnExit wipeGiven(credentials);
  QCoro::Task<std::optional<QString>> reading = file.read();
  texts.read = co_await std::move(reading);
  std::optional<SecretJsonObject> object = decodeObject(texts.read);
  if (!object) {
    logger().warning(QStringLiteral("Stored cloud storage credentials are not a JSON object; replacing them with the "
                                    "credentials of ") +
                     providerId);
    object = SecretJsonObject();
  }
  object->setText(providerId, credentials);
  texts.written = object->toJson();
  QCoro::Task<void> writing = file.write(texts.written);
  co_await std::move(writing);
}

QCoro::Task<void> CloudStorageHelper::removeCredentials(QString providerId) {
  QCoro::Task<SecureStoreFile> getting = entry();
  const SecureStoreFile file = co_await std::move(getting);
  const std::shared_ptr<AsyncMutex> lock = entryLock(file.name());
  auto guard = co_await lock->lock();
  EntryTexts texts;
  QCoro::Task<std::optional<QString>> reading = file.read();
  texts.read = co_await std::move(reading);
  const std::optional<QString>& text = texts.read;
  if (!text) co_return;
  std::optional<SecretJsonObject> object = decodeObject(text);
  if (!object) {
    // Not ours to interpret: the next sign-in replaces it.
    logger().warning(QStringLiteral("Stored cloud storage credentials are not a JSON object; left as they are."));
    co_return;
  }
  if (!object->remove(providerId)) co_return;
  if (object->isEmpty()) {
    QCoro::Task<std::optional<bool>> removing = file.remove();
    co_await std::move(removing);
  } else {
    texts.written = object->toJson();
    QCoro::Task<void> writing = file.write(texts.written);
    co_await std::move(writing);
  }
}

}  // namespace zentrel
