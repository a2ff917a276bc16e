/*
 * Keeps the sign-in token of the mailbox service and serves its status, mailboxes and mails as
 * streams. The token is read from the secure store or obtained by registering, and clientHandle
 * builds a client that carries it and is kept for later calls. Loading and saving the token share
 * one lock, so they do not overlap. Changing a mailbox, reading an unread mail or deleting one
 * leads to dirtyAll, which reloads both streams and resets the mail list. A generation number lets
 * runPage recognise a page that belongs to a list reset meanwhile.
 */
#include "app/bloc/zentrel_cloud_bloc.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"
#include "plugins/method_channel.h"
#include "plugins/secure_store/secure_store.h"

namespace zentrel {

using zentrel_cloud::EmailMessage;
using zentrel_cloud::Mailbox;
using zentrel_cloud::ZentrelCloudClient;

namespace {

// Built on first use, so the logger does not depend on the order in which static objects of
// different files are initialised.
const Logger& logger() {
  static const Logger l("zentrel_cloud_bloc");
  return l;
}

const StorageFileInitOptions kStorageOptions{10, false};

QString reloadFailed() { return QStringLiteral("Reloading the mailboxes, the mails and the status failed."); }

// Work of the bloc that nobody waits for: the start-up load of the token,
// the first loads of the status and the mailbox list, the reload-all after
// a change, the marking as read. When the service or the way to it fails
// (a refusal, no answer, an answer past its ceiling or one that cannot be
// read), the failure is already where the screens show it (on the stream
// of the mailbox list or of the status) or there is nothing to show: it is
// logged and goes no further. Anything else reaches the unhandled-error
// sink.
template <typename T>
QCoro::Task<void> endingQuietlyOnServiceFailure(QCoro::Task<T> task, QString what) {
  try {
    co_await std::move(task);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A bare throw passes on the exception being handled with its type intact, which the sink for
    // unhandled errors needs to tell what happened.
    if (!zentrel_cloud::isServiceFailure(error)) throw;
    logger().warning(what, error);
  }
}

template <typename T>
void runInBackground(QCoro::Task<T>&& task, QString what) {
  // The task is moved into a by-value parameter of the coroutine, so the coroutine frame owns it
  // after this function has returned.
  fireAndForget(endingQuietlyOnServiceFailure<T>(std::move(task), std::move(what)));
}

}  // namespace

QString toString(TokenStatus status) {
  switch (status) {
    case TokenStatus::none: return QStringLiteral("TokenStatus.none");
    case TokenStatus::created: return QStringLiteral("TokenStatus.created");
    case TokenStatus::confirmed: return QStringLiteral("TokenStatus.confirmed");
  }
  // Reached when the value is none of the enumerators, for example after a cast; the result is
  // then a null string.
  return {};
}

// --- StoredToken

QString StoredToken::toJson() const {
  // ordered_json keeps the order of insertion, so the text reads like
  // {"authToken":"abc","isConfirmed":false}. fromJson needs both members under exactly these
  // names.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["authToken"] = authToken.toStdString();
  j["isConfirmed"] = isConfirmed;
  return QString::fromStdString(j.dump());
}

// Reads what toJson wrote and is strict about it: both members must be there with the right type,
// while further members are ignored. The depth is checked on the raw bytes before the parser sees
// them. Parsing runs with exceptions off, so broken text comes back as a discarded value and is
// turned into a FormatException here.
StoredToken StoredToken::fromJson(const QString& text) {
  const std::string bytes = text.toStdString();
  if (jsonTooDeepAt(bytes)) throw kdbx::FormatException("The stored token is nested too deeply.");
  const auto j = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (j.is_discarded()) throw kdbx::FormatException("The stored token is no JSON.");
  if (!j.is_object()) throw kdbx::TypeError("The stored token is no JSON object.");
  const auto token = j.find("authToken");
  const auto confirmed = j.find("isConfirmed");
  if (token == j.end() || !token->is_string()) throw kdbx::TypeError("_StoredToken.authToken: expected text.");
  if (confirmed == j.end() || !confirmed->is_boolean()) {
    throw kdbx::TypeError("_StoredToken.isConfirmed: expected boolean.");
  }
  return StoredToken{QString::fromStdString(token->get<std::string>()), confirmed->get<bool>()};
}

// Leaves the token itself out, because loadToken writes this text to the log.
QString StoredToken::description() const {
  return QStringLiteral("_StoredToken{isConfirmed: %1}").arg(isConfirmed ? QStringLiteral("true") : QStringLiteral("false"));
}

// --- The client and its request sender

struct ZentrelCloudBloc::ClientHandle {
  // The client is created with a raw pointer to this sender, so the two are kept together. Members
  // are destroyed in reverse order: declared first, the sender outlives the handle's own reference
  // to the client.
  std::shared_ptr<zentrel_cloud::RequestSender> sender;
  std::shared_ptr<ZentrelCloudClient> client;
};

// --- ZentrelCloudBloc

ZentrelCloudBloc::ZentrelCloudBloc(std::shared_ptr<const EnvAppBase> env, FeatureFlags featureFlags)
    : _env(std::move(env)), _featureFlags(std::move(featureFlags)) {
  // Gives the stream a value from the start, since runPage reads _messageList.value() without
  // asking whether there is one.
  _messageList.add(EmailMessageList::empty());
  logger().fine(QStringLiteral("Creating ZentrelCloudBloc with ") + _featureFlags.toString());
  // From the event loop: by then the owner holds the bloc and the load keeps it alive.
  QMetaObject::invokeMethod(
      this, [this] { runInBackground(init(), QStringLiteral("Loading the stored token failed.")); },
      Qt::QueuedConnection);
}

ZentrelCloudBloc::~ZentrelCloudBloc() = default;

// Each coroutine that suspends and then uses members holds this pointer in its frame, so the bloc
// cannot be destroyed while an answer is awaited. Where no shared_ptr owns the bloc, lock() gives
// null instead of throwing as shared_from_this would.
std::shared_ptr<ZentrelCloudBloc> ZentrelCloudBloc::keepAlive() { return weak_from_this().lock(); }

// Derived from the token in memory alone: until loadToken has finished, the answer is none even if
// the store holds a confirmed token.
TokenStatus ZentrelCloudBloc::tokenStatus() const {
  if (!_storedToken) return TokenStatus::none;
  return _storedToken->isConfirmed ? TokenStatus::confirmed : TokenStatus::created;
}

QCoro::Task<void> ZentrelCloudBloc::init() {
  const auto keep = keepAlive();
  // A flag that is not set counts as off, and then the start-up leaves the secure store untouched.
  if (!_featureFlags.zentrelCloud().value_or(false)) co_return;
  auto loading = loadToken();
  co_await loading;
}

QCoro::Task<SecureStoreFile> ZentrelCloudBloc::getStorageFile() {
  auto getting = SecureStore::instance().getStorage(storageNamespacedEntryName(QStringLiteral("ZentrelCloud")),
                                                    kStorageOptions);
  SecureStoreFile file = co_await getting;
  co_return file;
}

// Returns the token in memory, or reads it from the secure store. A store that refuses or cannot
// be reached, and content that cannot be read, count as no token; PlatformException and
// MissingPluginException go on to the caller. The absence of a token is not remembered, so the
// next call asks the store again.
QCoro::Task<std::optional<StoredToken>> ZentrelCloudBloc::loadToken() {
  const auto keep = keepAlive();
  // co_return moves from what it is given: hand out copies of the member.
  if (_storedToken) {
    std::optional<StoredToken> held = _storedToken;
    co_return held;
  }
  // The token is checked again once the lock is held, because another load or a save may have set
  // it while this one waited. The guard lasts to the end of the coroutine.
  auto guard = co_await _lock.lock();
  if (_storedToken) {
    std::optional<StoredToken> held = _storedToken;
    co_return held;
  }
  logger().finest(QStringLiteral("Loading token."));
  try {
    auto getting = getStorageFile();
    const SecureStoreFile file = co_await getting;
    auto reading = file.read();
    const std::optional<QString> content = co_await reading;
    // Nothing is stored: memory stays as it was, so neither the changed signal nor the second
    // status load below is needed.
    if (!content) co_return std::nullopt;
    _storedToken = StoredToken::fromJson(*content);
  } catch (const AuthException& e) {
    logger().warning(QStringLiteral("Unable to load token, due to (known) error from secure storage. ignoring."), e);
    _storedToken.reset();
  } catch (const SecureStoreUnavailableException& e) {
    logger().warning(QStringLiteral("The credential store cannot be reached; no stored token."), e);
    _storedToken.reset();
  } catch (const PlatformException& e) {
    logger().severe(QStringLiteral("Unable to load cloud storage token"), e);
    throw;
  } catch (const MissingPluginException& e) {
    logger().severe(QStringLiteral("Unable to load cloud storage token"), e);
    throw;
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last. It also takes the errors
    // of fromJson: a damaged entry leaves the user without a token instead of blocking the start.
    logger().warning(QStringLiteral("Error while loading token. Ignoring stored token."), e);
    _storedToken.reset();
  }
  logger().finest(QStringLiteral("loaded. ") + toString(tokenStatus()) + QStringLiteral(" --- ") +
                  (_storedToken ? _storedToken->description() : QStringLiteral("null")));
  // Queued, so that listeners run from the event loop, after this coroutine has released the lock,
  // and may call the bloc again. Qt drops the call if the bloc is destroyed first.
  QMetaObject::invokeMethod(
      this, [this] { emit changed(); }, Qt::QueuedConnection);
  // An unread count read before the token was known is none: ask again once.
  if (tokenStatus() == TokenStatus::confirmed && _cloudStatus && !_statusRechecked) {
    // Two cases are told apart from a stream without a value: loadStatus ended while no confirmed
    // token was known and published an empty optional, or a load is still running and may have
    // looked at the token too early.
    const bool loadedAsNone = _cloudStatus->stream().hasValue() && !_cloudStatus->stream().value().has_value();
    if (loadedAsNone || _cloudStatus->joinRun().isRunning()) {
      // Set before the reload starts, so that this extra load happens at most once in the life of
      // the bloc. The reload comes back to loadToken through clientHandle, which then finds the
      // token in memory and does not need the lock still held here.
      _statusRechecked = true;
      runInBackground(_cloudStatus->reload(), QStringLiteral("Loading the status failed."));
    }
  }
  std::optional<StoredToken> loaded = _storedToken;
  co_return loaded;
}

// Stores the token, or deletes the stored one when given none. Memory changes first and is put
// back if the store fails. After a failed delete the client is already gone; the next clientHandle
// builds one with the restored token.
QCoro::Task<void> ZentrelCloudBloc::saveToken(std::optional<StoredToken> token) {
  const auto keep = keepAlive();
  auto guard = co_await _lock.lock();
  // Copied under the lock, so that it is the value the store held before this save and not one
  // that another save is about to replace.
  const std::optional<StoredToken> previous = _storedToken;
  _storedToken = token;
  try {
    auto getting = getStorageFile();
    const SecureStoreFile file = co_await getting;
    if (!token) {
      // Requests from here on must not carry the token being deleted.
      dropClient();
      auto removing = file.remove();
      co_await removing;
      emit changed();
      co_return;
    }
    auto writing = file.write(token->toJson());
    co_await writing;
  } catch (...) {
    // Memory shows only what is stored.
    _storedToken = previous;
    throw;
  }
  // A client that exists goes on with the new token, without being rebuilt. If there is none yet,
  // clientHandle hands the token over when it builds one.
  if (_client) _client->client->setSecuritySchemeData(zentrel_cloud::SecuritySchemes::authToken, token->authToken);
  emit changed();
  // A token that is not confirmed yet brings no status, so the reload waits for the save that
  // checkConfirmed makes. It runs in the background: the token is stored by now, and a service
  // failure during the reload must not make the save look failed.
  if (token->isConfirmed) runInBackground(dirtyAll(), reloadFailed());
}

// Ends the sender before letting go of the handle, because a coroutine that is still waiting may
// hold the same handle and keep it alive. The next clientHandle call starts afresh.
void ZentrelCloudBloc::dropClient() {
  if (!_client) return;
  _client->sender->dispose();
  _client.reset();
}

// Returns the client in use or builds one from the app info, the configured URI and the stored
// token. _client is set as the last step, so a failure on the way leaves it empty and the next
// call tries again.
QCoro::Task<std::shared_ptr<ZentrelCloudBloc::ClientHandle>> ZentrelCloudBloc::clientHandle() {
  const auto keep = keepAlive();
  if (_client) {
    std::shared_ptr<ClientHandle> current = _client;
    co_return current;
  }
  auto gettingInfo = _env->getAppInfo();
  const AppInfo info = co_await gettingInfo;
  const QByteArray userAgent = zentrel_cloud::mailboxUserAgent(info.shortString());
  auto handle = std::make_shared<ClientHandle>();
  // The user agent is captured by value, since the sender may call this function long after the
  // coroutine frame is gone.
  handle->sender = std::make_shared<zentrel_cloud::RequestSender>([userAgent] {
    return zentrel_cloud::HttpClient{std::make_shared<QNetworkAccessManager>(), userAgent};
  });
  // Set before the token is awaited, so that dispose() can also end the sender of a client that is
  // still being built.
  _requestSender = handle->sender;
  try {
    const std::optional<QString> uri = _featureFlags.zentrelCloudUri();
    if (!uri || uri->isEmpty()) throw kdbx::ArgumentError("The mailbox service has no base URI.");
    const QUrl base(*uri, QUrl::StrictMode);
    // The URI needs a scheme: "/v1" is a valid URL but a relative one, and is refused. Strict mode
    // makes malformed text invalid instead of having QUrl repair it.
    if (!base.isValid() || base.isRelative()) {
      throw kdbx::FormatException(QStringLiteral("Invalid mailbox service URI: ") + *uri);
    }
    handle->client = std::shared_ptr<ZentrelCloudClient>(ZentrelCloudClient::create(base, handle->sender.get()));
    auto loading = loadToken();
    const std::optional<StoredToken> token = co_await loading;
    // Having no token is no error here: authenticate needs a client to register with before there
    // is one.
    if (token) handle->client->setSecuritySchemeData(zentrel_cloud::SecuritySchemes::authToken, token->authToken);
  } catch (...) {
    handle->sender->dispose();
    throw;
  }
  _client = handle;
  co_return handle;
}

QCoro::Task<std::shared_ptr<ZentrelCloudClient>> ZentrelCloudBloc::getClient() {
  auto building = clientHandle();
  const auto handle = co_await building;
  std::shared_ptr<ZentrelCloudClient> client = handle->client;  // a copy: co_return moves
  co_return client;
}

// Registers the address and stores the token from the answer as unconfirmed, so tokenStatus() is
// created until checkConfirmed succeeds. If the request throws, saveToken is not reached and an
// earlier token stays in place.
QCoro::Task<void> ZentrelCloudBloc::authenticate(QString email) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  const zentrel_cloud::RegisterRequest request{email};
  auto registering = zentrel_cloud::requireSuccess(handle->client->userRegisterPost(request));
  const zentrel_cloud::RegisterResponse answer = co_await registering;
  const std::optional<StoredToken> token = StoredToken{answer.authToken, false};
  auto saving = saveToken(token);
  co_await saving;
}

// Asks the service whether the address was confirmed and, if so, stores the same token again with
// the flag set, which also starts the reload of the lists. Any other status gives false and writes
// nothing. Calling it without a token in memory throws.
QCoro::Task<bool> ZentrelCloudBloc::checkConfirmed() {
  const auto keep = keepAlive();
  if (!_storedToken) throw kdbx::ArgumentError("Must not be null");
  auto building = clientHandle();
  const auto handle = co_await building;
  auto asking = zentrel_cloud::requireSuccess(handle->client->emailStatusGet());
  const zentrel_cloud::EmailStatusGetResponseBody200 answer = co_await asking;
  if (answer.status != zentrel_cloud::EmailStatusGetResponseBody200Status::confirmed) co_return false;
  // Checked a second time because clearToken may have run while the answer was awaited; a deleted
  // token must not be written back.
  if (!_storedToken) throw kdbx::ArgumentError("Must not be null");
  const std::optional<StoredToken> confirmed = StoredToken{_storedToken->authToken, true};
  auto saving = saveToken(confirmed);
  co_await saving;
  co_return true;
}

// An empty optional makes saveToken remove the stored entry and drop the client.
QCoro::Task<void> ZentrelCloudBloc::clearToken() {
  const auto keep = keepAlive();
  const std::optional<StoredToken> none;
  auto saving = saveToken(none);
  co_await saving;
}

void ZentrelCloudBloc::dispose() {
  logger().fine(QStringLiteral("Disposing ZentrelCloudBloc"));
  _disposed = true;
  // Goes through _requestSender and not _client, which is still empty while a client is being
  // built.
  if (_requestSender) _requestSender->dispose();
}

// --- Status, mailboxes and mails

QCoro::Task<std::optional<CloudStatus>> ZentrelCloudBloc::loadStatus() {
  const auto keep = keepAlive();
  // Without a confirmed token no request is sent. The empty optional is published like a loaded
  // value, which is how loadToken later recognises a status read too early.
  if (tokenStatus() != TokenStatus::confirmed) co_return std::nullopt;
  auto building = clientHandle();
  const auto handle = co_await building;
  auto asking = zentrel_cloud::requireSuccess(handle->client->statusGet());
  const zentrel_cloud::StatusGetResponseBody200 answer = co_await asking;
  co_return CloudStatus{answer.mail.messagesUnread};
}

QCoro::Task<MailboxList> ZentrelCloudBloc::loadMailboxes() {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  auto asking = zentrel_cloud::requireSuccess(handle->client->mailboxGet());
  const zentrel_cloud::MailboxGetResponseBody200 answer = co_await asking;
  co_return MailboxList{answer.data};
}

// Created on first use, so a null _cloudStatus tells loadToken that nobody has asked for the
// status yet. The loader may capture the bare this because the bloc owns the subject, and
// loadStatus keeps the bloc alive while it waits.
LazyBehaviorSubject<std::optional<CloudStatus>>& ZentrelCloudBloc::statusSubject() {
  if (!_cloudStatus) {
    _cloudStatus = std::make_unique<LazyBehaviorSubject<std::optional<CloudStatus>>>([this] { return loadStatus(); });
  }
  return *_cloudStatus;
}

LazyBehaviorSubject<MailboxList>& ZentrelCloudBloc::mailboxSubject() {
  if (!_mailboxList) {
    _mailboxList = std::make_unique<LazyBehaviorSubject<MailboxList>>([this] { return loadMailboxes(); });
  }
  return *_mailboxList;
}

// The first load is awaited by nobody: its failure is published on the
// stream, where the screens show it.
ReloadableValueStream<std::optional<CloudStatus>> ZentrelCloudBloc::cloudStatus() {
  auto& subject = statusSubject();
  if (subject.isDirty()) runInBackground(subject.load(), QStringLiteral("Loading the status failed."));
  return subject.view();
}

ReloadableValueStream<MailboxList> ZentrelCloudBloc::mailboxList() {
  auto& subject = mailboxSubject();
  if (subject.isDirty()) runInBackground(subject.load(), QStringLiteral("Loading the mailbox list failed."));
  return subject.view();
}

ValueStream<EmailMessageList>& ZentrelCloudBloc::messageList() { return _messageList; }

// Empties the list without sending a request; the next loadMessageListMore fetches the first page.
// The number goes up before the empty list is published, so a listener that asks for a page in
// response already records the new generation.
void ZentrelCloudBloc::messageListReload() {
  ++_messageListGeneration;
  _messageList.add(EmailMessageList::empty());
}

// The steps run one after another, and the mail list is reset once the mailboxes are up to date.
// If a reload throws, the steps after it are skipped and the caller gets the exception.
QCoro::Task<void> ZentrelCloudBloc::dirtyAll() {
  const auto keep = keepAlive();
  auto mailboxes = mailboxSubject().reload();
  co_await mailboxes;
  messageListReload();
  auto status = statusSubject().reload();
  co_await status;
}

QCoro::Task<EmailMessageList> ZentrelCloudBloc::loadMessageListMore(bool reload) {
  const auto keep = keepAlive();
  // Joined or not, this caller wants a page of the list as it is now.
  _messageListAskedIn = _messageListGeneration;
  // The run is shared by callers that arrive while it is under way. Because each of them has
  // stored its generation first, runPage can see whether somebody asked after a reset.
  JoinRun<EmailMessageList>::TaskFn run = [this, reload]() { return runPage(reload); };
  auto joined = _messageListRun.joinRun(std::move(run));
  EmailMessageList list = co_await joined;
  co_return list;
}

namespace {

// Empty pages with more to come that are followed in a row.
constexpr int kMaxEmptyPagesInARow = 10;

// The list grown by a page: its mails that the list lacks (by id), in the
// service's order, and its next-page token. A service that repeats itself is
// not followed for ever: a token the list was asked for with before, a page
// whose mails the list holds already, or more than kMaxEmptyPagesInARow
// empty pages in a row end the list.
EmailMessageList nextPage(const EmailMessageList& start, const zentrel_cloud::MailboxListGetResponseBody200& answer) {
  EmailMessageList next;
  next.messages = start.messages;
  next.followedPageTokens = start.followedPageTokens;
  // The token just used counts as followed too. With "a" followed before and "b" used for this
  // page, an answer that names "a" or "b" as the next page ends the list; the first page has no
  // token to add.
  if (start.nextPageToken) next.followedPageTokens.insert(*start.nextPageToken);
  QSet<QString> known;
  known.reserve(start.messages.size() + answer.data.size());
  for (const EmailMessage& m : start.messages) known.insert(m.id);
  qsizetype added = 0;
  for (const EmailMessage& m : answer.data) {
    // The set also grows inside the loop, so a mail that comes twice within one page is taken
    // once. With 1, 2, 3 in the list, a page of 3, 4, 4 appends 4 and leaves added at 1.
    if (known.contains(m.id)) continue;
    known.insert(m.id);
    next.messages.append(m);
    ++added;
  }
  // Counts pages without mails; a page that brings only known mails resets the count and is caught
  // by added below. After ten empty pages the list still goes on, and the eleventh gives 11 > 10
  // and ends it.
  next.emptyPagesInARow = answer.data.isEmpty() ? start.emptyPagesInARow + 1 : 0;
  next.nextPageToken = answer.page.nextPageToken;
  if (next.nextPageToken) {
    if (next.followedPageTokens.contains(*next.nextPageToken)) {
      logger().warning(QStringLiteral("The mail list's next page token came before; the list ends here."));
      next.nextPageToken.reset();
    } else if (!answer.data.isEmpty() && added == 0) {
      logger().warning(QStringLiteral("A page of the mail list brought no new mail; the list ends here."));
      next.nextPageToken.reset();
    } else if (next.emptyPagesInARow > kMaxEmptyPagesInARow) {
      logger().warning(QStringLiteral("%1 empty pages of the mail list in a row; the list ends here.")
                           .arg(next.emptyPagesInARow));
      next.nextPageToken.reset();
    }
  }
  // Follows from the token after the checks above, so dropping the token is enough to end the
  // list: runPage then returns it without a request.
  next.hasMore = next.nextPageToken.has_value();
  return next;
}

}  // namespace

// Fetches one page and publishes the list grown by it. The loop repeats when the list was reset
// during the request and a caller has asked since then.
QCoro::Task<EmailMessageList> ZentrelCloudBloc::runPage(bool reload) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  if (reload) ++_messageListGeneration;
  for (;;) {
    // Taken before the request, to be compared with the member once the answer is there. The start
    // list is read in the same turn, with no suspension in between, so both belong to the same
    // list.
    const int generation = _messageListGeneration;
    // A reload starts from an empty list but leaves the published one alone until the new first
    // page replaces it, so the mails do not vanish while the request runs.
    const EmailMessageList start = reload ? EmailMessageList::empty() : _messageList.value();
    if (!start.hasMore) co_return start;
    logger().finer(start.nextPageToken ? QStringLiteral("Requesting the next page of mails.")
                                       : QStringLiteral("Requesting the first page of mails."));
    auto asking = zentrel_cloud::requireSuccess(handle->client->mailboxListGet(start.nextPageToken));
    const zentrel_cloud::MailboxListGetResponseBody200 answer = co_await asking;
    // Say the request went out in generation 3. If the number is still 3, the page is added. If a
    // reset made it 4, the page is dropped; the loop then goes on if a later caller recorded 4,
    // and ends with the current list if the last one recorded 3.
    if (generation == _messageListGeneration) {
      const EmailMessageList next = nextPage(start, answer);
      logger().finer(QStringLiteral("Received %1 mails, %2 in the list%3.")
                         .arg(answer.data.size())
                         .arg(next.messages.size())
                         .arg(next.hasMore ? QStringLiteral(", more to come") : QString()));
      _messageList.add(next);
      co_return next;
    }
    // The list was reset meanwhile (a change, a reload): this page belongs to
    // the old list and must not bring its mails back.
    if (_messageListAskedIn != _messageListGeneration) {
      logger().finer(QStringLiteral("Dropped a page of mails of a list that was reset meanwhile."));
      co_return _messageList.value();
    }
    // A caller that asked after the reset joined this run: it waits for a
    // page of the new list, and nobody else will ask for it.
    logger().finer(QStringLiteral("The mail list was reset while its page was under way; asking for the new list."));
    // The reset has emptied the published list, so the next turn can start from it like an
    // ordinary request for more.
    reload = false;
  }
}

// Returns as soon as the service has answered; the lists catch up in the background, so the new
// mailbox may not be in mailboxList() yet. The address is optional in the answer and is passed on
// as it came.
QCoro::Task<std::optional<QString>> ZentrelCloudBloc::createMailbox(QString label, QString entryUuid) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  const zentrel_cloud::MailboxCreatePostSchema body{label, entryUuid};
  auto creating = zentrel_cloud::requireSuccess(handle->client->mailboxCreatePost(body));
  const zentrel_cloud::MailboxCreatePostResponseBody200 answer = co_await creating;
  logger().finer(QStringLiteral("Created mail box with ") + answer.address.value_or(QStringLiteral("null")));
  runInBackground(dirtyAll(), reloadFailed());
  co_return answer.address;
}

// Sets the one field that is to change. The service is addressed by the mailbox's address here,
// whereas findMailboxByUuid goes by its id.
QCoro::Task<void> ZentrelCloudBloc::updateMailbox(Mailbox mailbox, bool isDisabled) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  zentrel_cloud::MailboxUpdateSchema body;
  body.isDisabled = isDisabled;
  auto updating = zentrel_cloud::requireSuccess(handle->client->mailboxUpdate(body, mailbox.address));
  co_await updating;
  runInBackground(dirtyAll(), reloadFailed());
}

// Deleting is an update that sets isDeleted, sent through the same call as enabling and disabling.
QCoro::Task<void> ZentrelCloudBloc::deleteMailbox(Mailbox mailbox) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  zentrel_cloud::MailboxUpdateSchema body;
  body.isDeleted = true;
  auto updating = zentrel_cloud::requireSuccess(handle->client->mailboxUpdate(body, mailbox.address));
  co_await updating;
  runInBackground(dirtyAll(), reloadFailed());
}

// Waits for the mailbox list and searches it by id. A list without mailboxes and an id that is not
// in it both give an empty optional; a failed load throws.
QCoro::Task<std::optional<Mailbox>> ZentrelCloudBloc::findMailboxByUuid(QString id) {
  const auto keep = keepAlive();
  // This call already starts the first load if the list is dirty, so the test below sees that run
  // and waits for it instead of starting another.
  const ReloadableValueStream<MailboxList> stream = mailboxList();
  // A list that never loaded (its loads failed) is asked for again: the
  // reader's Retry finds the mailbox once the service is back.
  const bool neverLoaded = !stream.hasValue() && !mailboxSubject().joinRun().isRunning();
  auto loading = neverLoaded ? stream.reload() : stream.load();
  const MailboxList list = co_await loading;
  if (!list.mailboxes) co_return std::nullopt;
  for (const Mailbox& m : *list.mailboxes) {
    if (m.id == id) co_return m;
  }
  co_return std::nullopt;
}

// Takes the handle of the caller, which keeps that client alive even if the token is deleted and
// _client dropped meanwhile. The reload comes after the mark, so that the unread count it fetches
// can already reflect it.
QCoro::Task<void> ZentrelCloudBloc::markRead(std::shared_ptr<ClientHandle> handle, QString id) {
  const auto keep = keepAlive();
  auto marking = zentrel_cloud::requireSuccess(handle->client->mailboxMessageMarkRead(id));
  co_await marking;
  auto reloading = dirtyAll();
  co_await reloading;
  logger().finer(QStringLiteral("Marked mail as read."));
}

QCoro::Task<MimeMessage> ZentrelCloudBloc::loadMail(EmailMessage mail) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  auto loading = zentrel_cloud::requireSuccess(handle->client->mailboxMessageGet(mail.id));
  const QByteArray source = co_await loading;
  // Starts once the mail has arrived, so a failed download leaves it unread. It runs in the
  // background because the reader should get the mail without waiting for the mark, or losing it
  // when the service refuses the mark.
  if (!mail.isRead) runInBackground(markRead(handle, mail.id), QStringLiteral("Marking the mail as read failed."));
  co_return MimeMessage::parse(source);
}

QCoro::Task<void> ZentrelCloudBloc::forwardMail(EmailMessage mail) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  const zentrel_cloud::MailboxMessageForwardSchema body;
  auto forwarding = handle->client->mailboxMessageForward(body, mail.id);
  co_await forwarding;
}

// Awaits the reload, unlike the mailbox changes: when this returns, the mail list has been reset,
// and a failed reload reaches the caller.
QCoro::Task<void> ZentrelCloudBloc::deleteMail(EmailMessage mail) {
  const auto keep = keepAlive();
  auto building = clientHandle();
  const auto handle = co_await building;
  auto deleting = handle->client->mailboxMessageDelete(mail.id);
  co_await deleting;
  auto reloading = dirtyAll();
  co_await reloading;
}

// --- The placeholder

namespace {
// The type text serves the message alone. Being noreturn, it lets the methods below have a return
// type without a return statement.
[[noreturn]] void noValue(const char* type) {
  throw kdbx::TypeError(QStringLiteral("No value of type %1 before the feature flags are known.")
                            .arg(QLatin1String(type)));
}
}  // namespace

const FeatureFlags& ZentrelCloudBlocDummy::featureFlags() const { noValue("FeatureFlags"); }
TokenStatus ZentrelCloudBlocDummy::tokenStatus() const { noValue("TokenStatus"); }
ReloadableValueStream<std::optional<CloudStatus>> ZentrelCloudBlocDummy::cloudStatus() {
  noValue("ValueStream<CloudStatus?>");
}
ReloadableValueStream<MailboxList> ZentrelCloudBlocDummy::mailboxList() {
  noValue("ReloadableValueStream<MailboxList>");
}
ValueStream<EmailMessageList>& ZentrelCloudBlocDummy::messageList() { noValue("ValueStream<EmailMessageList>"); }
// Neither this method nor its neighbours that call noValue contain co_await or co_return, so they
// are plain functions: the exception leaves the call itself, before there is a task to await.
QCoro::Task<void> ZentrelCloudBlocDummy::authenticate(QString) { noValue("Future<void>"); }
QCoro::Task<bool> ZentrelCloudBlocDummy::checkConfirmed() { noValue("Future<bool>"); }
QCoro::Task<void> ZentrelCloudBlocDummy::clearToken() { noValue("Future<void>"); }
QCoro::Task<std::optional<QString>> ZentrelCloudBlocDummy::createMailbox(QString, QString) {
  noValue("Future<String?>");
}
QCoro::Task<void> ZentrelCloudBlocDummy::updateMailbox(Mailbox, bool) { noValue("Future<void>"); }
QCoro::Task<void> ZentrelCloudBlocDummy::deleteMailbox(Mailbox) { noValue("Future<void>"); }
// Differs from its neighbours: it is a coroutine and gives an empty list, so a view that asks for
// mails early gets no error.
QCoro::Task<EmailMessageList> ZentrelCloudBlocDummy::loadMessageListMore(bool) {
  co_return EmailMessageList::empty();
}
QCoro::Task<std::optional<Mailbox>> ZentrelCloudBlocDummy::findMailboxByUuid(QString) {
  noValue("Future<Mailbox?>");
}
QCoro::Task<MimeMessage> ZentrelCloudBlocDummy::loadMail(EmailMessage) { noValue("Future<MimeMessage>"); }
QCoro::Task<void> ZentrelCloudBlocDummy::forwardMail(EmailMessage) { noValue("Future<void>"); }
QCoro::Task<void> ZentrelCloudBlocDummy::deleteMail(EmailMessage) { noValue("Future<void>"); }
QCoro::Task<std::shared_ptr<ZentrelCloudClient>> ZentrelCloudBlocDummy::getClient() {
  noValue("Future<ZentrelCloudClient>");
}

}  // namespace zentrel
