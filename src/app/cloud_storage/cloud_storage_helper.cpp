#include "app/cloud_storage/cloud_storage_helper.h"

#include <map>

#include <nlohmann/json.hpp>

#include "app/env/env.h"
#include "base/async_mutex.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

using ojson = nlohmann::ordered_json;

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

// The decoded entry: an object, or none when the text is not a JSON object.
std::optional<ojson> decodeObject(const std::optional<QString>& text) {
  if (!text) return ojson::object();
  const std::string bytes = text->toStdString();
  if (jsonTooDeepAt(bytes)) return std::nullopt;
  ojson value = ojson::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

QString encode(const ojson& object) { return QString::fromStdString(object.dump()); }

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
  std::optional<QString> text;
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
  const std::optional<ojson> object = decodeObject(text);
  if (!object) {
    throw kdbx::FormatException(QStringLiteral("Stored cloud storage credentials are not a JSON object."));
  }
  const auto member = object->find(providerId.toStdString());
  if (member == object->end() || member->is_null()) co_return std::nullopt;
  if (!member->is_string()) {
    throw kdbx::TypeError(QStringLiteral("Stored cloud storage credentials of ") + providerId +
                          QStringLiteral(" are not a text."));
  }
  co_return QString::fromStdString(member->get<std::string>());
}

QCoro::Task<void> CloudStorageHelper::saveCredentials(QString providerId, QString credentials) {
  QCoro::Task<SecureStoreFile> getting = entry();
  const SecureStoreFile file = co_await std::move(getting);
  const std::shared_ptr<AsyncMutex> lock = entryLock(file.name());
  auto guard = co_await lock->lock();
  // A failed read raises here: nothing is written over an entry we could not see.
  QCoro::Task<std::optional<QString>> reading = file.read();
  const std::optional<QString> text = co_await std::move(reading);
  std::optional<ojson> object = decodeObject(text);
  if (!object) {
    logger().warning(QStringLiteral("Stored cloud storage credentials are not a JSON object; replacing them with the "
                                    "credentials of ") +
                     providerId);
    object = ojson::object();
  }
  (*object)[providerId.toStdString()] = credentials.toStdString();
  QCoro::Task<void> writing = file.write(encode(*object));
  co_await std::move(writing);
}

QCoro::Task<void> CloudStorageHelper::removeCredentials(QString providerId) {
  QCoro::Task<SecureStoreFile> getting = entry();
  const SecureStoreFile file = co_await std::move(getting);
  const std::shared_ptr<AsyncMutex> lock = entryLock(file.name());
  auto guard = co_await lock->lock();
  QCoro::Task<std::optional<QString>> reading = file.read();
  const std::optional<QString> text = co_await std::move(reading);
  if (!text) co_return;
  std::optional<ojson> object = decodeObject(text);
  if (!object) {
    // Not ours to interpret: the next sign-in replaces it.
    logger().warning(QStringLiteral("Stored cloud storage credentials are not a JSON object; left as they are."));
    co_return;
  }
  if (object->erase(providerId.toStdString()) == 0) co_return;
  if (object->empty()) {
    QCoro::Task<std::optional<bool>> removing = file.remove();
    co_await std::move(removing);
  } else {
    QCoro::Task<void> writing = file.write(encode(*object));
    co_await std::move(writing);
  }
}

}  // namespace zentrel
