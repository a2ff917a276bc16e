#pragma once

// The quick-unlock entry of the secure credential store: one entry, named by
// the storage namespace followed by "QuickUnlock", holding a JSON object from
// file-source uuid to the Base64 of that database's 32-byte composite key.
// The store is used only where the credential store can authenticate the user.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/storage/file_source.h"
#include "base/async_mutex.h"
#include "base/join_run.h"
#include "kdbx/crypto/credentials.h"
#include "plugins/secure_store/secure_store.h"

namespace zentrel {

class CloudStorageBloc;
class Env;

// Ordered pairs of file source and credentials (the order of the entry).
using QuickUnlockCredentials = std::vector<std::pair<FileSourcePtr, kdbx::CredentialsPtr>>;

// Turns a remembered uuid back into its file source (through the recent-file
// record with that uuid); null when there is no such record. Errors (for
// example an unknown cloud provider id) pass to the caller.
using QuickUnlockSourceResolver = std::function<QCoro::Task<FileSourcePtr>(QString uuid)>;

class QuickUnlockStorage {
 public:
  // "QuickUnlock": the entry name after the storage namespace.
  static constexpr const char* kEntryName = "QuickUnlock";

  // Does no input or output. Without a store, the process-wide one
  // (SecureStore::instance()) is used at the time of each call.
  QuickUnlockStorage(std::shared_ptr<CloudStorageBloc> cloudStorageBloc, std::shared_ptr<Env> env,
                     std::shared_ptr<SecureStore> store = nullptr);

  const std::shared_ptr<CloudStorageBloc>& cloudStorageBloc() const { return _cloudStorageBloc; }
  const std::shared_ptr<Env>& env() const { return _env; }

  // The storage namespace followed by "QuickUnlock".
  static QString entryName();

  // Whether the credential store answers success to its authentication check;
  // memoized once answered (an error of the check sets no memo).
  QCoro::Task<bool> supportsBiometricKeyStore();

  // Writes the pairs (uuid -> Base64 of the composite key), in order; an empty
  // list deletes the entry. Refused (logged, nothing touched) when the store is
  // unsupported. Updates run one after another in call order, so the last call
  // made is the last write.
  QCoro::Task<void> updateQuickUnlockFile(QuickUnlockCredentials credentials);

  // The remembered databases in the entry's order, each with HashCredentials;
  // empty when unsupported or when there is no entry. A uuid the resolver does
  // not know is dropped. A cancelled authentication raises AuthException.
  QCoro::Task<QuickUnlockCredentials> loadQuickUnlockFile(QuickUnlockSourceResolver resolver);

 private:
  SecureStore& store();
  QCoro::Task<SecureStoreFile> storageFile();

  std::shared_ptr<CloudStorageBloc> _cloudStorageBloc;
  std::shared_ptr<Env> _env;
  std::shared_ptr<SecureStore> _store;
  std::optional<bool> _supportsBiometricKeyStore;
  std::optional<SecureStoreFile> _storageFile;
  std::exception_ptr _storageFileError;
  JoinRun<SecureStoreFile> _storageFileRequest;
  AsyncMutex _updateLock;
};

}  // namespace zentrel
