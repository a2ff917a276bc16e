#pragma once

// The state of the cloud mailbox service: the account's bearer token (kept in
// the secure store under "ZentrelCloud"), the API client, the unread count,
// the mailbox list and the paged mail list, and the mailbox and mail
// operations. The root view holds one, made with the environment and the
// feature flags, and replaces it when the flags change; before the flags are
// known it holds the placeholder ZentrelCloudBlocDummy, whose members fail.
//
// Made with std::make_shared: running operations keep the bloc alive.

#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/env/env.h"
#include "app/utils/mime_message.h"
#include "base/async_mutex.h"
#include "base/join_run.h"
#include "base/lazy_behavior_subject.h"
#include "base/value_stream.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"

namespace zentrel {

class SecureStoreFile;

enum class TokenStatus { none, created, confirmed };
// "TokenStatus.confirmed" and so on.
QString toString(TokenStatus status);

struct CloudStatus {
  qint64 messagesUnread = 0;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

struct MailboxList {
  // In the service's order; none when its answer had no list.
  std::optional<QList<zentrel_cloud::Mailbox>> mailboxes;
};

struct EmailMessageList {
  QList<zentrel_cloud::EmailMessage> messages;
  bool hasMore = true;
  std::optional<QString> nextPageToken;
  // The page tokens this list has been asked for with: a token that comes
  // again ends the list, as does a page of mails the list holds already.
  QSet<QString> followedPageTokens;
  // Empty pages with more to come, in a row: past a few the list ends.
  int emptyPagesInARow = 0;

  // No mails, more to come, no page token: the start and every reset.
  static EmailMessageList empty() { return {}; }
};

// The stored token record: {"authToken": text, "isConfirmed": bool}.
struct StoredToken {
  QString authToken;
  bool isConfirmed = false;

  QString toJson() const;
  // Throws kdbx::TypeError / kdbx::FormatException for anything else.
  static StoredToken fromJson(const QString& text);
  // Names the record, never the token.
  QString description() const;
};

class ZentrelCloudBloc : public QObject, public std::enable_shared_from_this<ZentrelCloudBloc> {
  Q_OBJECT
 public:
  // Starts loading the stored token (from the event loop) when the service is on.
  ZentrelCloudBloc(std::shared_ptr<const EnvAppBase> env, FeatureFlags featureFlags);
  ~ZentrelCloudBloc() override;

  virtual const FeatureFlags& featureFlags() const { return _featureFlags; }
  virtual TokenStatus tokenStatus() const;

  // The unread count (none while no confirmed token is held); reading starts the first load.
  // A failure of that load, or of the reload-all after a change, is on the
  // stream and in the log; only a fault of the program also reaches the
  // unhandled-error sink.
  virtual ReloadableValueStream<std::optional<CloudStatus>> cloudStatus();
  // The account's mailboxes; reading starts the first load (its failures
  // go as the status's).
  virtual ReloadableValueStream<MailboxList> mailboxList();
  // The mails loaded so far; replays the latest list.
  virtual ValueStream<EmailMessageList>& messageList();

  // Registers the address; the answered token is stored unconfirmed.
  virtual QCoro::Task<void> authenticate(QString email);
  // Whether the service reports the address as confirmed (then stored so).
  virtual QCoro::Task<bool> checkConfirmed();
  // Deletes the stored token and drops the client.
  virtual QCoro::Task<void> clearToken();

  virtual QCoro::Task<std::optional<QString>> createMailbox(QString label = {}, QString entryUuid = {});
  virtual QCoro::Task<void> updateMailbox(zentrel_cloud::Mailbox mailbox, bool isDisabled);
  virtual QCoro::Task<void> deleteMailbox(zentrel_cloud::Mailbox mailbox);
  // The next page (or, with reload, the first one again); one request at a time.
  virtual QCoro::Task<EmailMessageList> loadMessageListMore(bool reload = false);
  virtual QCoro::Task<std::optional<zentrel_cloud::Mailbox>> findMailboxByUuid(QString id);
  // Loads and parses one mail; an unread one is marked read in the background.
  virtual QCoro::Task<MimeMessage> loadMail(zentrel_cloud::EmailMessage mail);
  virtual QCoro::Task<void> forwardMail(zentrel_cloud::EmailMessage mail);
  virtual QCoro::Task<void> deleteMail(zentrel_cloud::EmailMessage mail);

  // The client with the current bearer token, built on first use.
  virtual QCoro::Task<std::shared_ptr<zentrel_cloud::ZentrelCloudClient>> getClient();

  // Closes the HTTP side; running requests finish.
  virtual void dispose();
  virtual bool isPlaceholder() const { return false; }
  bool isDisposed() const { return _disposed; }

 signals:
  // The token changed (saved, cleared, or loaded from the store).
  void changed();

 protected:
  ZentrelCloudBloc() = default;

 private:
  struct ClientHandle;

  QCoro::Task<void> init();
  QCoro::Task<std::optional<StoredToken>> loadToken();
  QCoro::Task<void> saveToken(std::optional<StoredToken> token);
  QCoro::Task<SecureStoreFile> getStorageFile();
  QCoro::Task<std::shared_ptr<ClientHandle>> clientHandle();
  QCoro::Task<void> dirtyAll();
  void messageListReload();
  QCoro::Task<EmailMessageList> runPage(bool reload);
  QCoro::Task<void> markRead(std::shared_ptr<ClientHandle> handle, QString id);
  QCoro::Task<std::optional<CloudStatus>> loadStatus();
  QCoro::Task<MailboxList> loadMailboxes();
  LazyBehaviorSubject<std::optional<CloudStatus>>& statusSubject();
  LazyBehaviorSubject<MailboxList>& mailboxSubject();
  void dropClient();
  std::shared_ptr<ZentrelCloudBloc> keepAlive();

  std::shared_ptr<const EnvAppBase> _env;
  FeatureFlags _featureFlags;
  std::shared_ptr<zentrel_cloud::RequestSender> _requestSender;
  std::shared_ptr<ClientHandle> _client;
  std::optional<StoredToken> _storedToken;
  AsyncMutex _lock;
  std::unique_ptr<LazyBehaviorSubject<std::optional<CloudStatus>>> _cloudStatus;
  std::unique_ptr<LazyBehaviorSubject<MailboxList>> _mailboxList;
  ValueStream<EmailMessageList> _messageList;
  JoinRun<EmailMessageList> _messageListRun;
  // Counts the resets of the mail list; a page is kept only when none came
  // while it was under way.
  int _messageListGeneration = 0;
  // The list (by its reset count) that the latest caller of
  // loadMessageListMore asked a page of.
  int _messageListAskedIn = 0;
  bool _statusRechecked = false;
  bool _disposed = false;
};

// Stands in before the feature flags are known: every member fails with a
// kdbx::TypeError naming its result type, except loadMessageListMore (gives
// the empty list) and dispose (works).
class ZentrelCloudBlocDummy : public ZentrelCloudBloc {
  Q_OBJECT
 public:
  ZentrelCloudBlocDummy() = default;
  const FeatureFlags& featureFlags() const override;
  TokenStatus tokenStatus() const override;
  ReloadableValueStream<std::optional<CloudStatus>> cloudStatus() override;
  ReloadableValueStream<MailboxList> mailboxList() override;
  ValueStream<EmailMessageList>& messageList() override;
  QCoro::Task<void> authenticate(QString email) override;
  QCoro::Task<bool> checkConfirmed() override;
  QCoro::Task<void> clearToken() override;
  QCoro::Task<std::optional<QString>> createMailbox(QString label = {}, QString entryUuid = {}) override;
  QCoro::Task<void> updateMailbox(zentrel_cloud::Mailbox mailbox, bool isDisabled) override;
  QCoro::Task<void> deleteMailbox(zentrel_cloud::Mailbox mailbox) override;
  QCoro::Task<EmailMessageList> loadMessageListMore(bool reload = false) override;
  QCoro::Task<std::optional<zentrel_cloud::Mailbox>> findMailboxByUuid(QString id) override;
  QCoro::Task<MimeMessage> loadMail(zentrel_cloud::EmailMessage mail) override;
  QCoro::Task<void> forwardMail(zentrel_cloud::EmailMessage mail) override;
  QCoro::Task<void> deleteMail(zentrel_cloud::EmailMessage mail) override;
  QCoro::Task<std::shared_ptr<zentrel_cloud::ZentrelCloudClient>> getClient() override;
  bool isPlaceholder() const override { return true; }
};

}  // namespace zentrel
