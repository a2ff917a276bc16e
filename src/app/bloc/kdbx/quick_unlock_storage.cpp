/*
 * Keeps the credential hashes for quick unlock as one entry in the platform's credential store.
 * The entry is a JSON object that maps each source's uuid to its hash in Base64. Updating rewrites
 * the entry as a whole, and loading turns it back into pairs of source and credentials with the
 * help of a resolver passed in by the caller. Both first check for biometric support and then
 * share one kept storage handle; updates also queue on a lock, which loading does not take.
 */
#include "app/bloc/kdbx/quick_unlock_storage.h"

#include <QByteArray>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("kdbx_bloc");
  return logger;
}

QString toBase64(const Botan::secure_vector<uint8_t>& bytes) {
  // fromRawData() makes a view without copying, so it must not outlive the vector; the encoding is
  // complete before the return. A 32-byte hash becomes 44 characters.
  const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<qsizetype>(bytes.size()));
  return QString::fromLatin1(raw.toBase64());
}

}  // namespace

QuickUnlockStorage::QuickUnlockStorage(std::shared_ptr<CloudStorageBloc> cloudStorageBloc,
                                       std::shared_ptr<Env> env, std::shared_ptr<SecureStore> store)
    : _cloudStorageBloc(std::move(cloudStorageBloc)), _env(std::move(env)), _store(std::move(store)) {}

QString QuickUnlockStorage::entryName() {
  return storageNamespacedEntryName(QString::fromLatin1(kEntryName));
}

// A store passed to the constructor takes precedence over the shared instance.
SecureStore& QuickUnlockStorage::store() { return _store ? *_store : SecureStore::instance(); }

// The first answer, yes or no, is kept for the life of this object, so a later change on the
// device is not noticed. Any response other than success counts as no; an exception leaves nothing
// kept, and the next call asks again.
QCoro::Task<bool> QuickUnlockStorage::supportsBiometricKeyStore() {
  if (_supportsBiometricKeyStore) {
    const bool known = *_supportsBiometricKeyStore;
    co_return known;
  }
  QCoro::Task<CanAuthenticateResponse> asking = store().canAuthenticate();
  const CanAuthenticateResponse answer = co_await std::move(asking);
  log().finer(QStringLiteral("supportBiometricKeyStore: ") + toString(answer));
  const bool supported = answer == CanAuthenticateResponse::success;
  _supportsBiometricKeyStore = supported;
  co_return supported;
}

// Obtains the storage handle and remembers either outcome: later calls get the kept handle, or the
// kept exception thrown again, without a new request.
QCoro::Task<SecureStoreFile> QuickUnlockStorage::storageFile() {
  if (_storageFile) {
    // A copy: co_return of a named value moves from it, which would empty the
    // kept handle (every later update would then address an unnamed entry).
    const SecureStoreFile kept = *_storageFile;
    co_return kept;
  }
  if (_storageFileError) std::rethrow_exception(_storageFileError);
  try {
    QCoro::Task<SecureStoreFile> request = _storageFileRequest.joinRun([this]() -> QCoro::Task<SecureStoreFile> {
      const QString name = entryName();
      QCoro::Task<SecureStoreFile> getting = store().getStorage(name);
      SecureStoreFile handle = co_await std::move(getting);
      co_return handle;
    });
    const SecureStoreFile file = co_await std::move(request);
    if (!_storageFile) _storageFile = file;
    co_return file;
  } catch (...) {
    // The outcome of the one request is kept for the life of the store.
    if (!_storageFileError) _storageFileError = std::current_exception();
    throw;
  }
}

// Replaces the stored entry with exactly the given credentials: a source left out loses its hash,
// and an empty list deletes the entry. Without biometric support it only logs and returns, so the
// caller sees no error. The guard is held to the end, across every suspension.
QCoro::Task<void> QuickUnlockStorage::updateQuickUnlockFile(QuickUnlockCredentials credentials) {
  // Taken before anything else, so updates are applied in call order.
  auto locking = _updateLock.lock();
  AsyncMutex::Guard guard = co_await locking;
  QCoro::Task<bool> supportCheck = supportsBiometricKeyStore();
  if (!co_await std::move(supportCheck)) {
    log().severe(QStringLiteral("updateQuickUnlockFile must not be called when biometric store is not supported."));
    co_return;
  }
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [source, creds] : credentials) {
    // Keyed by uuid, so if two sources share one, the later hash wins.
    map[source->uuid().toStdString()] = toBase64(creds->getHash()).toStdString();
  }
  log().fine(QStringLiteral("Getting storage file."));
  QCoro::Task<SecureStoreFile> fileRequest = storageFile();
  const SecureStoreFile file = co_await std::move(fileRequest);
  log().fine(QStringLiteral("got storage, writing credentials. ") + QString::number(credentials.size()));
  try {
    if (credentials.empty()) {
      log().fine(QStringLiteral("Deleting quick unlock."));
      QCoro::Task<std::optional<bool>> removing = file.remove();
      co_await std::move(removing);
    } else {
      const QString text = QString::fromStdString(map.dump());
      QCoro::Task<void> writing = file.write(text);
      co_await std::move(writing);
    }
  } catch (const std::exception& e) {
    log().severe(QStringLiteral("Error while writing quick unlock credentials."), e);
    throw;
  }
  log().finer(QStringLiteral("all done."));
}

// Returns an empty result when there is no biometric support, no entry, or a store that cannot be
// reached while reading. Malformed content throws instead, so the caller can tell "nothing stored"
// from "not decodable".
QCoro::Task<QuickUnlockCredentials> QuickUnlockStorage::loadQuickUnlockFile(QuickUnlockSourceResolver resolver) {
  QuickUnlockCredentials result;
  QCoro::Task<bool> supportCheck = supportsBiometricKeyStore();
  if (!co_await std::move(supportCheck)) {
    log().fine(QStringLiteral("Biometric store not supported. no quickunlock."));
    co_return result;
  }
  QCoro::Task<SecureStoreFile> fileRequest = storageFile();
  const SecureStoreFile file = co_await std::move(fileRequest);
  std::optional<QString> content;
  try {
    QCoro::Task<std::optional<QString>> reading = file.read();
    content = co_await std::move(reading);
  } catch (const SecureStoreUnavailableException& e) {
    log().warning(QStringLiteral("The credential store cannot be reached; no quick unlock."), e);
    co_return result;
  }
  if (!content) {
    log().finer(QStringLiteral("No quick unlock available."));
    co_return result;
  }
  nlohmann::ordered_json json;
  const std::string text = content->toStdString();
  // Checked on the raw text, before the parser builds a tree from it.
  if (jsonTooDeepAt(text)) {
    throw kdbx::FormatException(QStringLiteral("Invalid quick unlock content: nested too deeply."));
  }
  try {
    json = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw kdbx::FormatException(QStringLiteral("Invalid quick unlock content: ") + QString::fromUtf8(e.what()));
  }
  if (!json.is_object()) throw kdbx::TypeError(QStringLiteral("Quick unlock content is not an object."));
  for (const auto& [key, value] : json.items()) {
    // One value of the wrong type fails the whole load; pairs collected so far are dropped.
    if (!value.is_string()) throw kdbx::TypeError(QStringLiteral("Quick unlock value is not a text."));
    const QString uuid = QString::fromStdString(key);
    QCoro::Task<FileSourcePtr> resolving = resolver(uuid);
    FileSourcePtr source = co_await std::move(resolving);
    // An entry whose source the resolver does not find is skipped, not removed; it stays stored
    // until an update rewrites the entry without it.
    if (!source) continue;
    const QByteArray hash = QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>()));
    Botan::secure_vector<uint8_t> bytes(hash.begin(), hash.end());
    result.emplace_back(std::move(source), kdbx::HashCredentials::create(bytes));
  }
  co_return result;
}

}  // namespace zentrel
