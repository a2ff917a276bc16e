#pragma once

// The one credential-store entry in which every cloud storage provider keeps
// its sign-in: a JSON object mapping each provider id to the credential text
// that provider stored. Reads, writes and removals of the entry are
// serialised process-wide (one lock per entry name, shared by every helper),
// so two providers (or two registries) saving at once never lose a member.

#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "plugins/secure_store/secure_store.h"

namespace zentrel {

class Env;
class PathUtils;

class CloudStorageHelperBase {
 public:
  virtual ~CloudStorageHelperBase() = default;

  // The stored credential text of the provider; none when the entry or its
  // member is absent. An entry that is not a JSON object raises
  // kdbx::FormatException, a member that is not a text kdbx::TypeError; a
  // failing store raises its error (on Windows a failed read counts as an
  // absent entry).
  virtual QCoro::Task<std::optional<QString>> loadCredentials(QString providerId) = 0;
  // Sets the provider's member and writes the whole entry back. A failed
  // read raises the store's error and writes nothing. An entry that is not a
  // JSON object is replaced by an object holding only this member.
  virtual QCoro::Task<void> saveCredentials(QString providerId, QString credentials) = 0;
  // Removes the provider's member; the whole entry when no member is left.
  // A failed read raises and leaves the entry as it was.
  virtual QCoro::Task<void> removeCredentials(QString providerId) = 0;

  // The directory service of the registry (the cloud content cache uses it).
  virtual PathUtils& pathUtils() const = 0;
};

class CloudStorageHelper : public CloudStorageHelperBase {
 public:
  // store: the credential store to use; none = the process-wide SecureStore
  // (looked up at first use).
  CloudStorageHelper(std::shared_ptr<Env> env, PathUtils& pathUtils, SecureStore* store = nullptr);

  // The storage namespace (or "") followed by "CloudProviderCreds".
  QString entryName() const;
  static StorageFileInitOptions entryOptions();

  QCoro::Task<std::optional<QString>> loadCredentials(QString providerId) override;
  QCoro::Task<void> saveCredentials(QString providerId, QString credentials) override;
  QCoro::Task<void> removeCredentials(QString providerId) override;
  PathUtils& pathUtils() const override { return _pathUtils; }

  const std::shared_ptr<Env>& env() const { return _env; }

 private:
  QCoro::Task<SecureStoreFile> entry();

  std::shared_ptr<Env> _env;
  PathUtils& _pathUtils;
  SecureStore* _store;
  std::optional<SecureStoreFile> _entry;
};

}  // namespace zentrel
