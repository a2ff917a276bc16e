#pragma once

// A scripted cloud storage provider for tests. Its folders and files live in
// memory; a file has revisions (loads carry {"rev": n}, a save succeeds only
// when the previous metadata names the current revision). Sign-in asks the
// prompt callback for a server login and keeps the user name as the account;
// the stored credential text is {"account": <name>}. Failures and delays are
// switched on per operation and every remote call is logged in `calls`.
//
// Built with a PathUtils alone it keeps its credentials in a private
// in-memory helper, already signed in as "fake"; built with a helper it
// starts signed out like any provider.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_content.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/cloud_storage/cloud_storage_provider.h"

namespace zentrel::test {

// Credentials in memory (no credential store involved).
class InMemoryCredentialHelper : public CloudStorageHelperBase {
 public:
  explicit InMemoryCredentialHelper(PathUtils& pathUtils) : _pathUtils(pathUtils) {}
  QMap<QString, QString> members;

  QCoro::Task<std::optional<QString>> loadCredentials(QString providerId) override {
    if (!members.contains(providerId)) co_return std::nullopt;
    const QString value = members.value(providerId);
    co_return value;
  }
  QCoro::Task<void> saveCredentials(QString providerId, QString credentials) override {
    members.insert(providerId, credentials);
    co_return;
  }
  QCoro::Task<void> removeCredentials(QString providerId) override {
    members.remove(providerId);
    co_return;
  }
  PathUtils& pathUtils() const override { return _pathUtils; }

 private:
  PathUtils& _pathUtils;
};

class FakeCloudClient : public CloudStorageClient {
 public:
  explicit FakeCloudClient(QString account) : account(std::move(account)) {}
  void close() override { closed = true; }
  QString account;
  bool closed = false;
};

class FakeCloudProvider : public CloudStorageProviderClientBase<FakeCloudClient> {
 public:
  explicit FakeCloudProvider(std::shared_ptr<CloudStorageHelperBase> helper, QString id = QStringLiteral("FakeProvider"))
      : CloudStorageProviderClientBase(std::move(helper)), _id(std::move(id)) {}
  explicit FakeCloudProvider(PathUtils& pathUtils, QString id = QStringLiteral("FakeProvider"))
      : CloudStorageProviderClientBase(signedInHelper(pathUtils, id)), _id(std::move(id)) {}

  QString id() const override { return _id; }
  QString displayName() const override { return QStringLiteral("Fake"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::webDav; }

  // ---- script ----
  // Children per folder id ("" = the root folder).
  QMap<QString, QList<CloudStorageEntity>> folders;
  bool searchSupported = true;
  // The one remote file's bytes and revision (every file id reads them).
  QByteArray remote;
  QMap<int, QByteArray> history;  // the bytes of each revision handed out or saved
  int revision = 1;
  bool unreachable = false;        // every remote call raises "Connection refused"
  bool signInFails = false;        // the sign-in raises AuthenticationException
  int listDelayMs = 0;
  int loadDelayMs = 0;
  int saveDelayMs = 0;
  bool holdLoads = false;          // loads wait (after counting themselves) until it is cleared
  // ---- log ----
  QStringList calls;  // "list:<folder id>", "search:<query>", "load:<id>", "save:<id>", "create:<name>", "signIn"
  int loads = 0;
  int saves = 0;
  int creates = 0;

  static QString credentialsFor(const QString& account) {
    nlohmann::ordered_json j = {{"account", account.toStdString()}};
    return QString::fromStdString(j.dump());
  }

  // Makes the client store renewed credentials (as a token renewal would).
  QCoro::Task<void> renewCredentials(ClientPtr client, QString account) {
    QCoro::Task<void> storing = storeCredentialsOf(std::move(client), credentialsFor(account));
    co_await std::move(storing);
  }

  QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) override {
    QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
    co_await std::move(auth);
    const QString folder = parent ? parent->id() : QString();
    calls << QStringLiteral("list:") + folder;
    co_await sleep(listDelayMs);
    failWhenUnreachable();
    SearchResponse response;
    response.results = folders.value(folder);
    co_return response;
  }

  QCoro::Task<SearchResponse> search(QString query) override {
    if (!searchSupported) {
      QCoro::Task<SearchResponse> unsupported = CloudStorageProvider::search(query);
      co_return co_await std::move(unsupported);
    }
    QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
    co_await std::move(auth);
    calls << QStringLiteral("search:") + query;
    failWhenUnreachable();
    SearchResponse response;
    for (const auto& children : folders) {
      for (const auto& entity : children) {
        if (entity.name() && entity.name()->contains(query, Qt::CaseInsensitive)) response.results << entity;
      }
    }
    co_return response;
  }

  QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr = nullptr) override {
    QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
    co_await std::move(auth);
    ++loads;
    calls << QStringLiteral("load:") + file.id();
    co_await sleep(loadDelayMs);
    while (holdLoads) co_await sleep(10);
    failWhenUnreachable();
    history[revision] = remote;
    FileMetadata metadata;
    metadata.insert(QStringLiteral("rev"), revision);
    FileContent copy(remote, metadata, FileContentSource::origin);
    co_return copy;
  }

  QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                       std::optional<FileMetadata> previous) override {
    QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
    co_await std::move(auth);
    ++saves;
    calls << QStringLiteral("save:") + file.id();
    co_await sleep(saveDelayMs);
    failWhenUnreachable();
    if (!previous || previous->value(QStringLiteral("rev")).toInt() != revision) {
      throw StorageConflictException(QStringLiteral("Remote file changed."), QStringLiteral("{\"rev\":") +
                                                                                  QString::number(revision) +
                                                                                  QStringLiteral("}"));
    }
    ++revision;
    remote = bytes;
    history[revision] = remote;
    FileMetadata metadata;
    metadata.insert(QStringLiteral("rev"), revision);
    co_return metadata;
  }

  // Creates the file "<parent id>/<name>" (it becomes the one remote file)
  // with the uploaded bytes as revision 1 of it.
  QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(CloudStorageSelectorSaveResult place,
                                                                    QByteArray bytes) override {
    QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
    co_await std::move(auth);
    ++creates;
    calls << QStringLiteral("create:") + place.fileName;
    failWhenUnreachable();
    const QString id = (place.parent ? place.parent->id() : QStringLiteral("root")) + QLatin1Char('/') +
                       place.fileName;
    revision = 1;
    remote = bytes;
    history.clear();
    history[revision] = remote;
    FileMetadata metadata;
    metadata.insert(QStringLiteral("rev"), revision);
    CloudStorageFileInfo info;
    info.insert(QStringLiteral("id"), id);
    info.insert(QStringLiteral("name"), place.fileName);
    info.insert(QStringLiteral("path"), QLatin1Char('/') + id);
    std::shared_ptr<FileSourceCloudStorage> created =
        toFileSource(info, FileContent(bytes, metadata, FileContentSource::origin), AppDataBloc::createUuid());
    co_return created;
  }

 protected:
  QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) override {
    calls << QStringLiteral("signIn");
    QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> asking =
        promptUser(std::move(prompt), UrlUsernamePasswordPromptData());
    const std::shared_ptr<UrlUsernamePasswordResult> answer = co_await std::move(asking);
    if (!answer) co_return ClientPtr();
    if (signInFails) throw AuthenticationException(QStringLiteral("Invalid credentials."));
    auto client = std::make_shared<FakeCloudClient>(answer->username);
    QCoro::Task<void> storing = storeCredentials(credentialsFor(answer->username));
    co_await std::move(storing);
    co_return client;
  }

  ClientPtr clientWithStoredCredentials(const QString& stored) override {
    const auto json = nlohmann::ordered_json::parse(stored.toStdString());  // malformed text raises
    return std::make_shared<FakeCloudClient>(QString::fromStdString(json.at("account").get<std::string>()));
  }

 private:
  static std::shared_ptr<CloudStorageHelperBase> signedInHelper(PathUtils& pathUtils, const QString& id) {
    auto helper = std::make_shared<InMemoryCredentialHelper>(pathUtils);
    helper->members.insert(id, credentialsFor(QStringLiteral("fake")));
    return helper;
  }
  void failWhenUnreachable() const {
    if (unreachable) throw std::runtime_error("Connection refused");
  }
  static QCoro::Task<void> sleep(int ms) {
    if (ms > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
  }

  QString _id;
};

}  // namespace zentrel::test
