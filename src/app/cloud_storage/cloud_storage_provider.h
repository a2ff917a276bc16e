#pragma once

// The abstraction every cloud storage backend implements: identity and
// display, sign-in (restored from the shared credential entry or run
// interactively through a prompt callback), listing and search, loading a file
// with its revision metadata and saving it on condition that the remote file
// is still that revision.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source_icon.h"
#include "app/storage/cloud_file_store.h"
#include "app/cloud_storage/cloud_storage_helper.h"
#include "base/logging.h"
#include "base/secret_wipe.h"

namespace zentrel {

class FileSourceCloudStorage;
class PathUtils;

enum class CloudStorageEntityType { directory, file, unknown };

// One remote file or folder.
class CloudStorageEntity {
 public:
  CloudStorageEntity(QString id, std::optional<CloudStorageEntityType> type = std::nullopt,
                     std::optional<QString> name = std::nullopt, std::optional<QString> path = std::nullopt);

  const QString& id() const { return _id; }
  const std::optional<CloudStorageEntityType>& type() const { return _type; }
  const std::optional<QString>& name() const { return _name; }
  const std::optional<QString>& path() const { return _path; }

  // {"id", "name", "path"}; the type is not kept.
  CloudStorageFileInfo toSimpleFileInfo() const;
  // The entity of a file-info map, always of type file. A map without "id"
  // raises kdbx::ArgumentError naming "CloudStorageEntity" and "id".
  static CloudStorageEntity fromSimpleFileInfo(const CloudStorageFileInfo& fileInfo);

  // "CloudStorageEntity{id: …, type: …, name: …, path: …}"
  QString toString() const;

  friend bool operator==(const CloudStorageEntity&, const CloudStorageEntity&) = default;

 private:
  QString _id;
  std::optional<CloudStorageEntityType> _type;
  std::optional<QString> _name;
  std::optional<QString> _path;
};

// What listing and search return; hasMore: the provider has further items it
// did not return (informational, nothing asks for more pages).
struct SearchResponse {
  QList<CloudStorageEntity> results;
  bool hasMore = false;

  friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

// Where a new file goes: the target folder (none: the root folder) and the
// file name as the user typed it.
struct CloudStorageSelectorSaveResult {
  std::optional<CloudStorageEntity> parent;
  QString fileName;
};

// A remote file could not be loaded (also: no stored sign-in).
class LoadFileException : public std::exception {
 public:
  explicit LoadFileException(QString message);
  const QString& message() const { return _message; }
  // "LoadFileException{message: …}"
  virtual QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 protected:
  LoadFileException(QString message, const char* typeName);

 private:
  QString _message;
  std::string _what;
};

// The server says the file does not exist.
class LoadFileNotFoundException : public LoadFileException {
 public:
  explicit LoadFileNotFoundException(QString message);
  // "LoadFileNotFoundException{message: …}"
  QString toString() const override;
};

// Answers to sign-in prompts. A null answer means the user cancelled.
class UserAuthenticationPromptResult {
 public:
  virtual ~UserAuthenticationPromptResult() = default;
};

struct OAuthTokenResult : UserAuthenticationPromptResult {
  explicit OAuthTokenResult(std::optional<QString> code = std::nullopt) : code(std::move(code)) {}
  std::optional<QString> code;  // the authorization code the user obtained
};

struct UrlUsernamePasswordResult : UserAuthenticationPromptResult {
  UrlUsernamePasswordResult(QString url, QString username, QString password)
      : url(std::move(url)), username(std::move(username)), password(std::move(password)) {}
  QString url;
  QString username;
  QString password;
};

// What a sign-in prompt asks for; Result is the kind of its answer.
class UserAuthenticationPromptData {
 public:
  virtual ~UserAuthenticationPromptData() = default;
};

template <typename Result>
class UserAuthenticationPromptDataOf : public UserAuthenticationPromptData {
 public:
  using ResultType = Result;
};

class OAuthLoopbackListener;

// Open authorizationUrl in a browser and answer with the code obtained there.
struct OAuthTokenFlowPromptData : UserAuthenticationPromptDataOf<OAuthTokenResult> {
  explicit OAuthTokenFlowPromptData(QString authorizationUrl,
                                    std::shared_ptr<OAuthLoopbackListener> codeSource = nullptr)
      : authorizationUrl(std::move(authorizationUrl)), codeSource(std::move(codeSource)) {}
  QString authorizationUrl;
  // Where the browser's redirect delivers the code by itself (none: the user
  // types it). Its outcomes() stream gives the code, or none when the user
  // refused: the prompt then answers by itself with that code, or as
  // cancelled; a typed code is still taken until then.
  std::shared_ptr<OAuthLoopbackListener> codeSource;
};

// Ask for a server address, a user name and a password.
struct UrlUsernamePasswordPromptData : UserAuthenticationPromptDataOf<UrlUsernamePasswordResult> {};

using UserAuthenticationPromptResultPtr = std::shared_ptr<UserAuthenticationPromptResult>;

// One pending question: the data, and result, to be called exactly once with
// the answer (or null when the user cancelled).
struct UserAuthenticationPrompt {
  std::shared_ptr<const UserAuthenticationPromptData> data;
  std::function<void(UserAuthenticationPromptResultPtr)> result;

  // The data as the given kind, null when it is another kind.
  template <typename Data>
  std::shared_ptr<const Data> dataAs() const {
    return std::dynamic_pointer_cast<const Data>(data);
  }
};

// Shows the prompt and answers it through its result callback before the
// returned task ends.
using PromptUserCallback = std::function<QCoro::Task<void>(UserAuthenticationPrompt)>;

class CloudStorageProvider : public std::enable_shared_from_this<CloudStorageProvider>, public CloudFileStore {
 public:
  // helper: the registry's shared credential entry; it also gives the
  // directory service (the cloud content cache folder).
  explicit CloudStorageProvider(std::shared_ptr<CloudStorageHelperBase> helper);
  ~CloudStorageProvider() override;
  CloudStorageProvider(const CloudStorageProvider&) = delete;
  CloudStorageProvider& operator=(const CloudStorageProvider&) = delete;

  // The provider's type name ("DropboxProvider", "WebDavProvider", ...): the key
  // of the stored credentials and of recent-file records. Never localised.
  QString id() const override = 0;
  virtual QString displayName() const = 0;
  FileSourceIcon displayIcon() const override = 0;

  // Why this build cannot sign in to the provider at all (no client id, say),
  // shown on its sign-in panel at once; none when it can.
  virtual std::optional<QString> unavailableReason() const { return std::nullopt; }
  // Whether a client is set.
  virtual bool isAuthenticated() const = 0;
  // Restores a client from the stored credentials (replacing the one held,
  // also by none when nothing is stored); true when a client is now set.
  virtual QCoro::Task<bool> loadSavedAuth() = 0;
  // Runs the interactive sign-in; true when a client is now set. A cancelled
  // sign-in leaves the provider signed out; a failed one leaves it as it was.
  virtual QCoro::Task<bool> startAuth(PromptUserCallback prompt) = 0;
  // Closes and forgets the client and removes this provider's stored
  // credentials: the account is forgotten.
  virtual QCoro::Task<void> logout() = 0;
  // Lets go of what the signed-in client holds in memory (its network
  // stack with the connections and request heads it keeps, the password and
  // what was made of it) and keeps the stored sign-in: the next remote
  // operation restores the client from the credential store. Providers that
  // hold nothing a lock must end keep their client.
  virtual void releaseClient() {}
  // releaseClient of every provider of every registry (the files are
  // locked).
  static void releaseAllClients();
  // releaseClient of every provider with this id.
  static void releaseClientsOf(const QString& providerId);

  // The direct children of the folder (none: the root folder).
  virtual QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) = 0;
  // Items whose name matches the text. Unless overridden it raises
  // kdbx::UnsupportedError "Search not supported".
  virtual QCoro::Task<SearchResponse> search(QString query);

  // Downloads the file: its bytes, the provider's metadata (revision, change
  // tag or entity tag) and the source origin. Cancelling aborts the request
  // in flight: OperationCancelledException.
  virtual QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr cancellation = nullptr) = 0;
  // Uploads new bytes over the file on condition that it still matches the
  // previous metadata; the new metadata. A changed remote file raises
  // StorageConflictException, an unexpected answer StorageUnknownException,
  // rejected credentials AuthenticationException.
  virtual QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                               std::optional<FileMetadata> previousMetadata) = 0;

  // Creates a new file with the bytes at the chosen place. The result is a
  // file source of the new file with a new uuid; its memory copy is the
  // uploaded bytes with the new file's metadata.
  virtual QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(
      CloudStorageSelectorSaveResult saveResult, QByteArray bytes) = 0;

  // loadEntity / saveEntity of the entity rebuilt from the file-info map.
  QCoro::Task<FileContent> loadFile(CloudStorageFileInfo fileInfo, CancellationPtr cancellation = nullptr) override;
  QCoro::Task<FileMetadata> saveFile(CloudStorageFileInfo fileInfo, QByteArray bytes,
                                     std::optional<FileMetadata> previousMetadata) override;

  // A file source of this provider's file. Never fails.
  std::shared_ptr<FileSourceCloudStorage> toFileSource(CloudStorageFileInfo fileInfo,
                                                       std::optional<FileContent> initialContent,
                                                       QString uuid,
                                                       std::optional<QString> databaseName = std::nullopt);

  // The entity's path, else its name, else its id. A map without id raises
  // the entity's null-field error.
  QString displayPath(const CloudStorageFileInfo& fileInfo) const override;
  // The last path segment of displayPath, extension kept.
  QString displayNameFromPath(const CloudStorageFileInfo& fileInfo) const override;

  // This provider's member of the shared credential entry.
  QCoro::Task<std::optional<QString>> loadCredentials();
  QCoro::Task<void> storeCredentials(QString credentials);

  const std::shared_ptr<CloudStorageHelperBase>& helper() const { return _helper; }
  PathUtils& pathUtils() const override { return _helper->pathUtils(); }

 protected:
  static const Logger& logger();

  // Hands the prompt to the callback and completes with the first answer
  // given through its result callback (null allowed). A callback that fails
  // fails the answer; one whose task ends without answering is logged and
  // fails the answer with kdbx::StateError.
  static QCoro::Task<UserAuthenticationPromptResultPtr> promptUserAny(
      PromptUserCallback prompt, std::shared_ptr<const UserAuthenticationPromptData> data);

 private:
  std::shared_ptr<CloudStorageHelperBase> _helper;
};

using CloudStorageProviderPtr = std::shared_ptr<CloudStorageProvider>;

// What a provider's authenticated client offers the provider base: closing it
// releases its connections; a closed client is not used again.
class CloudStorageClient {
 public:
  virtual ~CloudStorageClient() = default;
  virtual void close() = 0;
};

// A provider holding an authenticated client of type Client (a
// CloudStorageClient), or none while signed out.
template <typename Client>
class CloudStorageProviderClientBase : public CloudStorageProvider {
  static_assert(std::is_base_of_v<CloudStorageClient, Client>);

 public:
  using ClientPtr = std::shared_ptr<Client>;
  using CloudStorageProvider::CloudStorageProvider;

  bool isAuthenticated() const override { return static_cast<bool>(_client); }
  const ClientPtr& client() const { return _client; }

  QCoro::Task<bool> loadSavedAuth() override {
    auto keepAlive = weak_from_this().lock();
    QCoro::Task<ClientPtr> restoring = restoreClient();
    ClientPtr restored = co_await std::move(restoring);
    _client = std::move(restored);
    co_return static_cast<bool>(_client);
  }

  QCoro::Task<bool> startAuth(PromptUserCallback prompt) override {
    auto keepAlive = weak_from_this().lock();
    QCoro::Task<ClientPtr> flow = clientFromAuthenticationFlow(std::move(prompt));
    ClientPtr signedIn = co_await std::move(flow);
    _client = std::move(signedIn);
    co_return static_cast<bool>(_client);
  }

  QCoro::Task<void> logout() override {
    auto keepAlive = weak_from_this().lock();
    if (_client) {
      ClientPtr closing = std::move(_client);
      _client.reset();
      _closedClients.push_back(closing);
      closing->close();
    }
    // The same account's clients in other registries go too: signed out
    // means signed out everywhere.
    releaseClientsOf(id());
    QCoro::Task<void> removing = helper()->removeCredentials(id());
    co_await std::move(removing);
  }

  // The client every remote operation uses: the one set, else one restored
  // from the stored credentials; LoadFileException "Unable to load cloud
  // storage credentials." when nothing is stored.
  QCoro::Task<ClientPtr> requireAuthenticatedClient() {
    auto keepAlive = weak_from_this().lock();
    if (_client) {
      ClientPtr current = _client;  // the task moves its result: hand out a copy
      co_return current;
    }
    QCoro::Task<ClientPtr> restoring = restoreClient();
    ClientPtr restored = co_await std::move(restoring);
    if (!restored) throw LoadFileException(QStringLiteral("Unable to load cloud storage credentials."));
    _client = restored;
    co_return restored;
  }

 protected:
  // The interactive sign-in: asks through promptUser / oAuthTokenPrompt,
  // stores the credentials and returns the new client; null when the user
  // cancelled; raises on failure.
  virtual QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) = 0;
  // A client from the text this provider stored earlier, without network
  // access; a malformed text raises its decoding error.
  virtual ClientPtr clientWithStoredCredentials(const QString& stored) = 0;

  // Drops and closes the client without touching the stored sign-in.
  void dropClient() {
    if (!_client) return;
    ClientPtr closing = std::move(_client);
    _client.reset();
    closing->close();
  }

  // Stores credentials a client renewed. Dropped when that client was closed
  // by logout (a late renewal must not bring the account back).
  QCoro::Task<void> storeCredentialsOf(ClientPtr from, QString credentials) {
    auto keepAlive = weak_from_this().lock();
    if (from && wasClosed(from)) {
      logger().fine(QStringLiteral("Dropped credentials of a signed-out client of ") + id());
      co_return;
    }
    QCoro::Task<void> storing = storeCredentials(std::move(credentials));
    co_await std::move(storing);
  }

  // The answer of the given kind, or null (cancelled, or an answer of
  // another kind).
  template <typename Data>
  QCoro::Task<std::shared_ptr<typename Data::ResultType>> promptUser(PromptUserCallback prompt, Data data) {
    QCoro::Task<UserAuthenticationPromptResultPtr> asking =
        promptUserAny(std::move(prompt), std::make_shared<const Data>(std::move(data)));
    const UserAuthenticationPromptResultPtr answer = co_await std::move(asking);
    co_return std::dynamic_pointer_cast<typename Data::ResultType>(answer);
  }

  // The code of the answer to an OAuth prompt; null for a null answer or one
  // without code.
  QCoro::Task<std::optional<QString>> oAuthTokenPrompt(PromptUserCallback prompt, QString authorizationUrl) {
    QCoro::Task<std::shared_ptr<OAuthTokenResult>> asking =
        promptUser(std::move(prompt), OAuthTokenFlowPromptData(std::move(authorizationUrl)));
    const std::shared_ptr<OAuthTokenResult> answer = co_await std::move(asking);
    if (!answer) co_return std::nullopt;
    co_return answer->code;
  }

 private:
  QCoro::Task<ClientPtr> restoreClient() {
    QCoro::Task<std::optional<QString>> loading = loadCredentials();
    std::optional<QString> stored = co_await std::move(loading);
    logger().finer(QStringLiteral("Tried to load auth. ") +
                   (stored ? QStringLiteral("found") : QStringLiteral("not found")));
    if (!stored) co_return ClientPtr();
    // The stored text holds the secrets: overwritten once the client is made.
    WipeOnExit wipe(*stored);
    ClientPtr restored = clientWithStoredCredentials(*stored);
    co_return restored;
  }

  bool wasClosed(const ClientPtr& client) {
    std::erase_if(_closedClients, [](const std::weak_ptr<Client>& w) { return w.expired(); });
    for (const auto& w : _closedClients) {
      if (w.lock() == client) return true;
    }
    return false;
  }

  ClientPtr _client;
  std::vector<std::weak_ptr<Client>> _closedClients;
};

}  // namespace zentrel
