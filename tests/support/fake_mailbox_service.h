#pragma once

// A fake of the mailbox service on 127.0.0.1 for tests. It serves the eleven
// routes of the service under a path prefix from the accounts, mailboxes and
// mails the test gives it, checks the bearer token of every request (401
// without a known token, 403 for a token whose e-mail address is not yet
// confirmed, except for the e-mail status) and keeps every request in the log
// of the HTTP server below it. Each route can be made to answer with a fault
// instead (another status, a body that is no JSON or of the wrong shape, a
// late answer, a dropped connection), and the answers of a route can be held
// back until the test releases them.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "fake_http_server.h"

namespace zentrel::test {

struct FakeMailbox {
  QString id;
  QString address;
  QString label;
  QString entryUuid;
  QString createdAt = QStringLiteral("2024-01-02T03:04:05.000Z");
  bool isDisabled = false;
  bool isHidden = false;
};

struct FakeMail {
  QString id;
  QString subject;
  QString sender;
  QString mailboxEntryUuid;  // the receiving mailbox's id
  QString createdAt = QStringLiteral("2024-01-02T03:04:05.000Z");
  qint64 size = 0;
  bool isRead = false;
  QByteArray mime;                           // the raw source served by the message route
  QByteArray contentType = "text/plain";     // of the message route's answer
};

class FakeMailboxService : public QObject {
  Q_OBJECT
 public:
  enum class Route {
    status,
    emailStatus,
    userRegister,
    mailbox,
    mailboxCreate,
    mailboxUpdate,
    mailboxList,
    messageGet,
    messageDelete,
    messageForward,
    messageMarkRead,
  };

  // `prefix` is the path under which the routes live ("" for the root).
  explicit FakeMailboxService(QString prefix = QStringLiteral("/api"), QObject* parent = nullptr);

  bool listen();
  // "http://127.0.0.1:<port><prefix>"
  QUrl baseUri() const;
  FakeHttpServer& http() { return _http; }
  // Every request, in arrival order: method, raw target, headers, body.
  const QList<HttpRequest>& requests() const { return _http.requests(); }
  void clearRequests() { _http.clearRequests(); }

  // --- Accounts
  void addToken(const QString& token, bool confirmed);
  void setConfirmed(const QString& token, bool confirmed);
  // What the next registration answers; by default "user-<n>", "token-<n>",
  // "created". The token becomes known (unconfirmed) when it is answered.
  void setNextRegistration(const QString& userUuid, const QString& token, const QString& status = QStringLiteral("created"));
  // The e-mail addresses of every registration, in order.
  const QStringList& registeredEmails() const { return _registeredEmails; }

  // --- Mailboxes and mails
  void addMailbox(const FakeMailbox& mailbox);
  const QList<FakeMailbox>& mailboxes() const { return _mailboxes; }
  void addMail(const FakeMail& mail);
  const QList<FakeMail>& mails() const { return _mails; }
  std::optional<FakeMail> mail(const QString& id) const;
  // Mails per page of the mail list (default 20).
  void setPageSize(int size) { _pageSize = size; }
  // The page token that asks for the mails from `offset` on. Opaque to the
  // client: holds a blank, "+", "/" and "=".
  static QString pageTokenFor(int offset);
  // Ids of forwarded mails with the forward body received, in order.
  const QList<QPair<QString, QByteArray>>& forwarded() const { return _forwarded; }

  // --- Faults
  // Answers `answer` on `route` (after the bearer check) instead of the real
  // answer, `times` times or, with -1, until cleared.
  void setFault(Route route, HttpResponse answer, int times = -1);
  void clearFault(Route route);
  // The answers of `route` are made when their request arrives but go out
  // only once releaseAnswers(route) is called; later requests are answered
  // at once again.
  void holdAnswers(Route route);
  void releaseAnswers(Route route);

 private:
  HttpResponse handle(const HttpRequest& request);
  HttpResponse serve(Route route, const HttpRequest& request, const QString& param);
  std::optional<HttpResponse> checkBearer(Route route, const HttpRequest& request) const;

  FakeHttpServer _http;
  QString _prefix;
  QHash<QString, bool> _tokens;  // token -> confirmed
  struct Registration {
    QString userUuid;
    QString token;
    QString status;
  };
  std::optional<Registration> _nextRegistration;
  int _registrations = 0;
  QStringList _registeredEmails;
  QList<FakeMailbox> _mailboxes;
  QList<FakeMail> _mails;
  int _pageSize = 20;
  int _createdMailboxes = 0;
  QList<QPair<QString, QByteArray>> _forwarded;
  struct Fault {
    HttpResponse answer;
    int times = -1;
  };
  QHash<Route, Fault> _faults;
  QHash<Route, std::shared_ptr<HttpGate>> _held;
};

}  // namespace zentrel::test
