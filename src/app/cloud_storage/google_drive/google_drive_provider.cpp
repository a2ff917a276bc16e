/*
 * Connects the app's cloud storage interface to Google Drive: it signs the user in or restores a
 * stored sign-in, then lists, searches, loads, saves and creates files. Both ways of getting a
 * client wrap an OAuthClient in a DriveApi and tie it to a ClientSlot, through which the OAuth
 * hook reports renewed credentials for storing. File operations first await
 * requireAuthenticatedClient and then send their requests. A file's version and modification time
 * travel as metadata from a load or save to the next save, which uses them to detect a change made
 * elsewhere.
 */
#include "app/cloud_storage/google_drive/google_drive_provider.h"

#include "app/utils/uuid_util.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/google_drive/google_credentials.h"
#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "app/cloud_storage/oauth/oauth_sign_in.h"
#include "base/async.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

#ifndef ZENTREL_GOOGLE_CLIENT_ID
#define ZENTREL_GOOGLE_CLIENT_ID ""
#endif
#ifndef ZENTREL_GOOGLE_CLIENT_SECRET
#define ZENTREL_GOOGLE_CLIENT_SECRET ""
#endif

namespace zentrel {

namespace {

const Logger _logger("zentrel.google_drive_bloc");

// Drive's token answers expire a little early here, so a token is renewed
// before Google sees it run out.
constexpr qint64 kExpiryLeewayMs = 20 * 1000;

// An answer limited to these fields carries no id or name, so callers keep using the id of the
// entity they asked about.
const QString kMetadataFields = QStringLiteral("version,modifiedTime");
// The id and name are requested too, because createEntity builds its entity from the answer and
// saveEntity logs the name.
const QString kUploadFields = QStringLiteral("id,name,version,modifiedTime");

QString exchangeFailure(const QString& detail) {
  return QStringLiteral("Failed to exchange authorization code. ") + detail;
}

QString invalidAnswer(int status) {
  return exchangeFailure(QStringLiteral("Invalid server response. Http status code was: ") + QString::number(status) +
                         QLatin1Char('.'));
}

CloudStorageEntity entityOf(const DriveFile& file) {
  // A file without a MIME type compares unequal and is therefore treated as a plain file.
  const bool folder = file.mimeType == QLatin1String(GoogleDriveProvider::kFolderMimeType);
  return CloudStorageEntity(file.id, folder ? CloudStorageEntityType::directory : CloudStorageEntityType::file,
                            file.name);
}

// Missing metadata and a missing key give the same result, so callers need only one test.
std::optional<QString> metadataText(const std::optional<FileMetadata>& metadata, const char* key) {
  if (!metadata || !metadata->contains(QLatin1String(key))) return std::nullopt;
  return metadata->value(QLatin1String(key)).toString();
}

}  // namespace

GoogleDriveRegistration GoogleDriveRegistration::fromBuild() {
  return {QStringLiteral(ZENTREL_GOOGLE_CLIENT_ID), QStringLiteral(ZENTREL_GOOGLE_CLIENT_SECRET)};
}

// An empty clock falls back to the system clock. The pending grant is built from the _clock
// member, since the parameter has been moved from by then; _clock must therefore stay declared
// before _pending.
GoogleDriveProvider::GoogleDriveProvider(std::shared_ptr<CloudStorageHelperBase> helper,
                                         GoogleDriveEndpoints endpoints, GoogleDriveRegistration registration,
                                         OAuthClock clock)
    : CloudStorageProviderClientBase(std::move(helper)),
      _endpoints(std::move(endpoints)),
      _registration(std::move(registration)),
      _clock(clock ? std::move(clock) : OAuthClock(oauthSystemClock)),
      _pending(_clock) {}

// A field Drive did not send leaves its key out instead of storing an empty text, which lets
// saveEntity tell an unknown version from a known one.
FileMetadata GoogleDriveProvider::metadataOf(const DriveFile& file) {
  FileMetadata metadata;
  if (file.version) metadata.insert(QLatin1String(kVersionKey), *file.version);
  if (file.modifiedTime) metadata.insert(QLatin1String(kModifiedTimeKey), *file.modifiedTime);
  return metadata;
}

OAuthClientSettings GoogleDriveProvider::clientSettings() const {
  OAuthClientSettings settings;
  settings.clientId = _registration.clientId;
  settings.clientSecret = _registration.clientSecret;
  settings.secretInBody = true;
  settings.tokenEndpoint = _endpoints.token;
  settings.apiOrigins = {_endpoints.api};
  // The same clock drives the pending grant, so both judge time alike.
  settings.clock = _clock;
  settings.expiryLeewayMs = kExpiryLeewayMs;
  settings.requireIntegerExpiresIn = true;
  return settings;
}

QString GoogleDriveProvider::credentialText(const OAuthCredentials& credentials) const {
  GoogleAccessCredentials google = GoogleAccessCredentials::fromOAuthCredentials(credentials);
  // An OAuth token answer may omit the scope when it equals the requested one, so an empty list is
  // filled with the scope that sign-in asks for.
  if (google.scopes.isEmpty()) google.scopes = QStringList{QString::fromLatin1(kDriveScope)};
  return google.toJson();
}

void GoogleDriveProvider::credentialsChanged(const ClientPtr& from, const OAuthCredentials& credentials) {
  _logger.fine(QStringLiteral("Received new credentials from oauth."));
  // The hook is an ordinary callback that cannot await, so storing goes on in the background. The
  // client passed along is null if it is already gone or not yet entered in the slot.
  fireAndForget(storeCredentialsOf(from, credentialText(credentials)));
}

// Makes the callback that an OAuthClient calls with new credentials. It holds the provider weakly,
// so a client does not keep the provider alive, and the slot refers to its DriveApi weakly,
// because otherwise API, client, hook and slot would own each other in a circle.
OAuthCredentialsHook GoogleDriveProvider::hookFor(std::shared_ptr<ClientSlot> slot) {
  std::weak_ptr<CloudStorageProvider> weak = weak_from_this();
  return [weak, slot](const OAuthCredentials& credentials) {
    // Swallows a single report. Sign-in sets this because it stores the first credentials itself,
    // at a point where the DriveApi exists.
    if (slot->skipNext) {
      slot->skipNext = false;
      return;
    }
    const auto provider = std::static_pointer_cast<GoogleDriveProvider>(weak.lock());
    if (provider) provider->credentialsChanged(slot->api.lock(), credentials);
  };
}

QCoro::Task<std::optional<QString>> GoogleDriveProvider::askForCode(
    PromptUserCallback prompt, QString url, std::shared_ptr<OAuthLoopbackListener> codeSource) {
  // Holds the provider in the coroutine frame until the end, so that members stay valid across
  // each co_await even if the last outside owner lets go. Going through the weak pointer gives
  // null instead of throwing when no shared pointer owns the object.
  auto keepAlive = weak_from_this().lock();
  auto asking = promptUser(std::move(prompt), OAuthTokenFlowPromptData(std::move(url), std::move(codeSource)));
  const std::shared_ptr<OAuthTokenResult> answer = co_await asking;
  if (!answer) co_return std::nullopt;
  co_return answer->code;
}

std::optional<QString> GoogleDriveProvider::unavailableReason() const {
  if (!_registration.clientId.isEmpty()) return std::nullopt;
  return QStringLiteral("Google Drive is not configured in this build.");
}

// Runs the browser sign-in: a grant is created with its own slot, the user is prompted for the
// code, and the resulting client is wrapped and its credentials stored. Failures of the code
// exchange leave as GoogleAuthorizationException.
QCoro::Task<GoogleDriveProvider::ClientPtr> GoogleDriveProvider::clientFromAuthenticationFlow(
    PromptUserCallback prompt) {
  auto keepAlive = weak_from_this().lock();
  if (const auto reason = unavailableReason()) throw kdbx::StateError(*reason);
  const OAuthPendingGrant::Factory create = [this]() {
    // Each grant gets a fresh slot, so a report from an earlier grant's client cannot reach the
    // new one. The flag is set before the hook exists, hence before any report can arrive.
    _pendingSlot = std::make_shared<ClientSlot>();
    _pendingSlot->skipNext = true;
    return std::make_shared<OAuthAuthorizationCodeGrant>(clientSettings(), _endpoints.authorization,
                                                         hookFor(_pendingSlot));
  };
  std::shared_ptr<ClientSlot> slot;
  const OAuthLoopbackCodePrompt ask = [this, prompt, &slot](QString url,
                                                            std::shared_ptr<OAuthLoopbackListener> codeSource) {
    // Keeps this grant's slot in the frame of the sign-in, because _pendingSlot may be replaced by
    // another grant while the user is still answering.
    slot = _pendingSlot;
    return askForCode(prompt, std::move(url), std::move(codeSource));
  };
  std::shared_ptr<OAuthClient> oauth;
  try {
    auto running = runOAuthLoopbackSignIn(_pending, create, {QString::fromLatin1(kDriveScope)}, ask, _logger);
    oauth = co_await running;
  } catch (const OAuthAuthorizationException& e) {
    // An error that came with status 200 is worded as an invalid server response. Otherwise the
    // status and error are named: 400 with invalid_grant gives "Failed to exchange authorization
    // code. Response was 400. Error message was invalid_grant."
    if (e.status == 200) throw GoogleAuthorizationException(invalidAnswer(e.status));
    throw GoogleAuthorizationException(exchangeFailure(QStringLiteral("Response was ") + QString::number(e.status) +
                                                       QStringLiteral(". Error message was ") + cutForMessage(e.error) +
                                                       QLatin1Char('.')));
  } catch (const OAuthResponseException& e) {
    throw GoogleAuthorizationException(invalidAnswer(e.status));
  }
  // Sign-in ended without a client and without an error; the caller gets null and nothing is
  // stored.
  if (!oauth) co_return ClientPtr();
  auto api = std::make_shared<DriveApi>(oauth, _endpoints.api);
  // The slot is null if the prompt never ran. Clearing the flag matters when no report came during
  // sign-in, as the first renewal would otherwise be swallowed; setting the API lets later
  // renewals name the client they belong to.
  if (slot) {
    slot->skipNext = false;
    slot->api = api;
  }
  // Awaited, unlike the storing done from the hook, so the client is handed out only after this
  // step has finished.
  auto storing = storeCredentialsOf(api, credentialText(oauth->credentials()));
  co_await storing;
  _logger.finer(QStringLiteral("Finished user consent."));
  co_return api;
}

// Rebuilds a client from the stored text. Unreadable text and credentials the client cannot use
// raise an exception before anything is created. Nothing is written back, since the credentials
// came from storage.
GoogleDriveProvider::ClientPtr GoogleDriveProvider::clientWithStoredCredentials(const QString& stored) {
  const GoogleAccessCredentials credentials = GoogleAccessCredentials::fromJson(stored);
  credentials.checkUsableForClient();
  auto slot = std::make_shared<ClientSlot>();
  auto oauth =
      std::make_shared<OAuthClient>(clientSettings(), credentials.toOAuthCredentials(_endpoints.token), hookFor(slot));
  auto api = std::make_shared<DriveApi>(std::move(oauth), _endpoints.api);
  // Filled in last because the hook has to exist before the OAuthClient, and the client before the
  // DriveApi.
  slot->api = api;
  return api;
}

QCoro::Task<SearchResponse> GoogleDriveProvider::list(std::optional<CloudStorageEntity> parent) {
  auto keepAlive = weak_from_this().lock();
  // No parent means the top folder of the Drive.
  auto searching = searchTerm(parent ? DriveQuery::inFolder(parent->id()) : DriveQuery::root());
  SearchResponse response = co_await searching;
  co_return response;
}

QCoro::Task<SearchResponse> GoogleDriveProvider::search(QString query) {
  auto keepAlive = weak_from_this().lock();
  auto searching = searchTerm(DriveQuery::nameContains(query));
  SearchResponse response = co_await searching;
  co_return response;
}

// Shared by list and search. Trashed files are excluded here for both, so the root listing sends
// 'root' in parents and trashed = false.
QCoro::Task<SearchResponse> GoogleDriveProvider::searchTerm(SearchQueryTermPtr term) {
  auto keepAlive = weak_from_this().lock();
  auto auth = requireAuthenticatedClient();
  const ClientPtr api = co_await auth;
  const QString query = term->and_(DriveQuery::notTrashed())->toQuery();
  _logger.fine(QStringLiteral("Query: ") + query);
  auto listing = api->listFiles(query);
  const DriveFileList answer = co_await listing;
  QStringList shown;
  SearchResponse response;
  for (const DriveFile& file : answer.files) {
    shown << QStringLiteral("{id: ") + file.id + QStringLiteral(", name: ") + file.name.value_or(QString()) +
                 QStringLiteral(", mimeType: ") + file.mimeType.value_or(QString()) + QLatin1Char('}');
    response.results.append(entityOf(file));
  }
  _logger.fine(QStringLiteral("Got file results (incomplete:") +
               (answer.incompleteSearch ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(") [") +
               shown.join(QStringLiteral(", ")) + QLatin1Char(']'));
  // Only the first page is fetched; a page token tells the caller that further matches exist. An
  // incomplete search is logged but not passed on.
  response.hasMore = answer.nextPageToken.has_value();
  co_return response;
}

QCoro::Task<FileContent> GoogleDriveProvider::loadEntity(CloudStorageEntity file, CancellationPtr cancellation) {
  auto keepAlive = weak_from_this().lock();
  auto auth = requireAuthenticatedClient();
  const ClientPtr api = co_await auth;
  // The version first: a change landing in between makes the next save
  // report a conflict rather than overwrite it.
  auto getting = api->getFile(file.id(), kMetadataFields, cancellation);
  const DriveFile remote = co_await getting;
  // The token is copied into the first request and moved into this one, its last use, so
  // cancelling covers both.
  auto downloading = api->downloadMedia(file.id(), std::move(cancellation));
  QByteArray bytes = co_await downloading;
  _logger.finer(QStringLiteral("Loaded file ") + file.id() + QStringLiteral(" at version ") +
                remote.version.value_or(QString()));
  co_return FileContent(std::move(bytes), metadataOf(remote), FileContentSource::origin);
}

// Uploads new content unless the remote file differs from the copy the caller loaded. The conflict
// is raised before the upload, so the remote content is left as it was.
QCoro::Task<FileMetadata> GoogleDriveProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                          std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  auto auth = requireAuthenticatedClient();
  const ClientPtr api = co_await auth;
  const std::optional<QString> previousVersion = metadataText(previousMetadata, kVersionKey);
  if (!previousVersion) {
    _logger.severe(QStringLiteral("No version set for content. Overwriting blindly!"));
  } else {
    auto getting = api->getFile(file.id(), kMetadataFields);
    const DriveFile remote = co_await getting;
    // The version decides when Drive sends one: loaded at 7 and now at 8 is a conflict. Only
    // without it are the modification times compared, and two missing times count as equal.
    const bool changed = remote.version
                             ? *remote.version != *previousVersion
                             : remote.modifiedTime != metadataText(previousMetadata, kModifiedTimeKey);
    if (changed) {
      _logger.warning(QStringLiteral("Remote file ") + file.id() + QStringLiteral(" is at version ") +
                      remote.version.value_or(QStringLiteral("?")) + QStringLiteral(", the copy was read at ") +
                      *previousVersion + QStringLiteral("; not uploading."));
      throw StorageConflictException(QStringLiteral("The file was changed on Google Drive since it was loaded."));
    }
  }
  auto uploading = api->updateMedia(file.id(), std::move(bytes), kUploadFields);
  const DriveFile saved = co_await uploading;
  _logger.fine(QStringLiteral("Successfully saved file ") + saved.name.value_or(file.id()));
  // The caller must pass this metadata to its next save; with the older metadata, this upload
  // itself would look like a change made elsewhere.
  co_return metadataOf(saved);
}

QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> GoogleDriveProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto keepAlive = weak_from_this().lock();
  auto auth = requireAuthenticatedClient();
  const ClientPtr api = co_await auth;
  QStringList parents;
  // Without a chosen folder the list stays empty and the request names no parent.
  if (saveResult.parent) parents << saveResult.parent->id();
  _logger.fine(QStringLiteral("Creating google drive entity. bytes.length: ") + QString::number(bytes.size()));
  // The bytes are passed as a copy because they are needed again for the returned file source,
  // which thus starts with its content and version without a download.
  auto creating = api->createFile(saveResult.fileName, parents, bytes, kUploadFields);
  const DriveFile created = co_await creating;
  // Uses the id and name from Drive's answer, as the id is not known before the file exists.
  const CloudStorageEntity entity(created.id, CloudStorageEntityType::file, created.name);
  co_return toFileSource(entity.toSimpleFileInfo(), FileContent(bytes, metadataOf(created), FileContentSource::origin),
                         UuidUtil::createUuid());
}

}  // namespace zentrel
