/*
 * Implements what cloud storage backends share, leaving the remote operations themselves to their
 * subclasses. File-info maps are turned into entities, which loadFile and saveFile pass to the
 * virtual loadEntity and saveEntity. Credentials go through the helper under the provider's id().
 * Sign-in prompts run as a detached callback whose outcome reaches the waiting coroutine through a
 * one-shot completer. Constructor and destructor maintain a process-wide list of raw provider
 * pointers, which the static release functions walk; that list has no lock and relies on
 * single-thread use.
 */
#include "app/cloud_storage/cloud_storage_provider.h"

#include <algorithm>
#include <functional>

#include "app/storage/file_source_cloud_storage.h"
#include "base/async.h"
#include "base/one_shot_completer.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

CloudStorageEntity::CloudStorageEntity(QString id, std::optional<CloudStorageEntityType> type,
                                       std::optional<QString> name, std::optional<QString> path)
    : _id(std::move(id)), _type(type), _name(std::move(name)), _path(std::move(path)) {}

// Name and path are inserted even when the entity has none. Since the type is lost, a directory
// sent through this map and back through fromSimpleFileInfo returns as a file.
CloudStorageFileInfo CloudStorageEntity::toSimpleFileInfo() const {
  CloudStorageFileInfo info;
  info.insert(QStringLiteral("id"), _id);
  info.insert(QStringLiteral("name"), _name);
  info.insert(QStringLiteral("path"), _path);
  return info;
}

CloudStorageEntity CloudStorageEntity::fromSimpleFileInfo(const CloudStorageFileInfo& fileInfo) {
  const auto id = fileInfo.value(QStringLiteral("id"));
  if (!id) {
    throw kdbx::ArgumentError("Tried to construct CloudStorageEntity with a null for field id.");
  }
  return CloudStorageEntity(*id, CloudStorageEntityType::file, fileInfo.value(QStringLiteral("name")),
                            fileInfo.value(QStringLiteral("path")));
}

namespace {

QString optionalText(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }

QString typeText(const std::optional<CloudStorageEntityType>& type) {
  if (!type) return QStringLiteral("null");
  switch (*type) {
    case CloudStorageEntityType::directory: return QStringLiteral("CloudStorageEntityType.directory");
    case CloudStorageEntityType::file: return QStringLiteral("CloudStorageEntityType.file");
    case CloudStorageEntityType::unknown: return QStringLiteral("CloudStorageEntityType.unknown");
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return QStringLiteral("null");
}

// Runs the prompt callback and watches how its task ends.
QCoro::Task<void> runPromptCallback(PromptUserCallback callback, UserAuthenticationPrompt prompt,
                                    OneShotCompleter<UserAuthenticationPromptResultPtr> answer, const Logger* log) {
  // The call itself sits inside the try because a callback may throw before it has returned a
  // task.
  try {
    QCoro::Task<void> asking = callback(std::move(prompt));
    co_await std::move(asking);
  } catch (...) {
    // False means an answer was already given: the waiting sign-in has its result, so the late
    // failure can only be logged.
    if (!answer.completeError(std::current_exception())) {
      log->warning(QStringLiteral("prompt callback failed after answering."), std::current_exception());
    }
    co_return;
  }
  // The callback's task ended normally but nobody called result. Without this error promptUserAny
  // would wait forever. An answer arriving afterwards finds the completer used and is dropped with
  // a warning.
  if (!answer.isCompleted()) {
    log->severe(QStringLiteral("prompt callback completed, without calling result code."));
    answer.completeError(std::make_exception_ptr(
        kdbx::StateError(QStringLiteral("The sign-in prompt ended without an answer."))));
  }
}

}  // namespace

QString CloudStorageEntity::toString() const {
  return QStringLiteral("CloudStorageEntity{id: ") + _id + QStringLiteral(", type: ") + typeText(_type) +
         QStringLiteral(", name: ") + optionalText(_name) + QStringLiteral(", path: ") + optionalText(_path) +
         QStringLiteral("}");
}

LoadFileException::LoadFileException(QString message) : LoadFileException(std::move(message), "LoadFileException") {}

// The what() text is built here from typeName because a virtual toString() called in a base
// constructor would not reach the derived override. With message "x", the not-found class yields
// "LoadFileNotFoundException{message: x}". _message is declared before _what, so it is already set
// when _what reads it.
LoadFileException::LoadFileException(QString message, const char* typeName)
    : _message(std::move(message)),
      _what((QString::fromLatin1(typeName) + QStringLiteral("{message: ") + _message + QStringLiteral("}"))
                .toStdString()) {}

QString LoadFileException::toString() const { return QStringLiteral("LoadFileException{message: ") + _message + "}"; }

LoadFileNotFoundException::LoadFileNotFoundException(QString message)
    : LoadFileException(std::move(message), "LoadFileNotFoundException") {}

QString LoadFileNotFoundException::toString() const {
  return QStringLiteral("LoadFileNotFoundException{message: ") + message() + "}";
}

namespace {

// Every provider that lives, of every registry (all on the window's thread).
std::vector<CloudStorageProvider*>& liveProviders() {
  static std::vector<CloudStorageProvider*> providers;
  return providers;
}

}  // namespace

CloudStorageProvider::CloudStorageProvider(std::shared_ptr<CloudStorageHelperBase> helper)
    : _helper(std::move(helper)) {
  // Throwing before the registration matters: the destructor does not run for a half-built object,
  // so an entry added earlier would be left dangling.
  if (!_helper) throw kdbx::ArgumentError("A cloud storage provider needs a credential helper.");
  liveProviders().push_back(this);
}

CloudStorageProvider::~CloudStorageProvider() { std::erase(liveProviders(), this); }

namespace {

void releaseClientsWhere(const std::function<bool(const CloudStorageProvider&)>& which) {
  // A copy: a provider that lets go of its client may be the last to hold
  // another one.
  const std::vector<CloudStorageProvider*> providers = liveProviders();
  for (CloudStorageProvider* provider : providers) {
    const auto& live = liveProviders();
    // The copied pointer may belong to a provider destroyed earlier in this loop, so it is first
    // looked up by address in the current list and dereferenced only when found. The order of the
    // two conditions must stay.
    if (std::find(live.begin(), live.end(), provider) != live.end() && which(*provider)) provider->releaseClient();
  }
}

}  // namespace

void CloudStorageProvider::releaseAllClients() {
  releaseClientsWhere([](const CloudStorageProvider&) { return true; });
}

void CloudStorageProvider::releaseClientsOf(const QString& providerId) {
  // Matches by id, so the same backend in several registries is released together; logout relies
  // on this to reach the other instances.
  releaseClientsWhere([&](const CloudStorageProvider& p) { return p.id() == providerId; });
}

const Logger& CloudStorageProvider::logger() {
  static const Logger l("zentrel.cloud_storage_provider");
  return l;
}

QCoro::Task<SearchResponse> CloudStorageProvider::search(QString) {
  throw kdbx::UnsupportedError("Search not supported");
  // Never reached, but it makes the function a coroutine: the error travels in the task and is
  // raised when the caller awaits it, not at the call.
  co_return SearchResponse();
}

QCoro::Task<std::optional<QString>> CloudStorageProvider::loadCredentials() {
  // Holds the provider, and with it the helper, while the coroutine is suspended. For a provider
  // not owned by a shared_ptr, lock() yields null instead of throwing, and the caller must then
  // keep it alive.
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<std::optional<QString>> loading = _helper->loadCredentials(id());
  // Moved on (not copied): the caller, the text's only holder then, wipes it.
  std::optional<QString> stored = co_await std::move(loading);
  co_return stored;
}

QCoro::Task<void> CloudStorageProvider::storeCredentials(QString credentials) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<void> saving = _helper->saveCredentials(id(), std::move(credentials));
  co_await std::move(saving);
}

QCoro::Task<UserAuthenticationPromptResultPtr> CloudStorageProvider::promptUserAny(
    PromptUserCallback prompt, std::shared_ptr<const UserAuthenticationPromptData> data) {
  OneShotCompleter<UserAuthenticationPromptResultPtr> answer;
  const Logger* log = &logger();
  UserAuthenticationPrompt question;
  question.data = std::move(data);
  // The lambda owns its copy of the completer, so the callback may keep it and call it even after
  // this coroutine has ended.
  question.result = [answer, log](UserAuthenticationPromptResultPtr result) mutable {
    if (!answer.complete(std::move(result))) {
      log->warning(QStringLiteral("prompt answered more than once; the later answer is dropped."));
    }
  };
  // Not awaited, so the first answer resumes the sign-in even if the callback's task is still
  // running, for example while closing its dialog.
  fireAndForget(runPromptCallback(std::move(prompt), std::move(question), answer, log));
  QCoro::Task<UserAuthenticationPromptResultPtr> waiting = answer.future();
  UserAuthenticationPromptResultPtr result = co_await std::move(waiting);
  co_return result;
}

QCoro::Task<FileContent> CloudStorageProvider::loadFile(CloudStorageFileInfo fileInfo, CancellationPtr cancellation) {
  auto keepAlive = weak_from_this().lock();
  // A map without id raises here, before loadEntity is called, and the error reaches whoever
  // awaits the task.
  CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(fileInfo);
  QCoro::Task<FileContent> loading = loadEntity(std::move(entity), std::move(cancellation));
  const FileContent content = co_await std::move(loading);
  co_return content;
}

QCoro::Task<FileMetadata> CloudStorageProvider::saveFile(CloudStorageFileInfo fileInfo, QByteArray bytes,
                                                         std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(fileInfo);
  // previousMetadata is handed on unchanged, since the comparison with the remote revision is left
  // to the backend's saveEntity.
  QCoro::Task<FileMetadata> saving = saveEntity(std::move(entity), std::move(bytes), std::move(previousMetadata));
  const FileMetadata metadata = co_await std::move(saving);
  co_return metadata;
}

std::shared_ptr<FileSourceCloudStorage> CloudStorageProvider::toFileSource(
    CloudStorageFileInfo fileInfo, std::optional<FileContent> initialContent, QString uuid,
    std::optional<QString> databaseName) {
  // shared_from_this() requires that a shared_ptr already owns the provider and throws
  // std::bad_weak_ptr otherwise, unlike the weak_from_this() used elsewhere here.
  return std::make_shared<FileSourceCloudStorage>(shared_from_this(), std::move(fileInfo), std::move(uuid),
                                                  std::move(databaseName), std::move(initialContent));
}

QString CloudStorageProvider::displayPath(const CloudStorageFileInfo& fileInfo) const {
  const CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(fileInfo);
  // Only presence counts: a path that is set but empty is returned as it is, without falling back
  // to the name.
  if (entity.path()) return *entity.path();
  if (entity.name()) return *entity.name();
  return entity.id();
}

QString CloudStorageProvider::displayNameFromPath(const CloudStorageFileInfo& fileInfo) const {
  const QString path = displayPath(fileInfo);
  // "/docs/a.kdbx" has its last slash at 5, so the text from 6 on is "a.kdbx". Without a slash
  // lastIndexOf gives -1 and the whole text from 0 is returned; a path ending in a slash gives an
  // empty name.
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace zentrel
