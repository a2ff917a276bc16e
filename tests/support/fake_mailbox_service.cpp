/*
 * Answers mailbox requests over HTTP from lists kept in memory. The HTTP server below hands
 * requests to handle(), which strips the path prefix, matches method and path to a route, checks
 * the bearer token and then takes either a fault set by the test or the answer of serve(). The
 * test's setters and the routes work on the same lists, so a mailbox created over HTTP shows up in
 * mailboxes() and a mail added by the test shows up in the next list. A gate for a held route is
 * attached last, when the answer and its effects already exist.
 */
#include "fake_mailbox_service.h"

#include <nlohmann/json.hpp>

namespace zentrel::test {
namespace {

using Json = nlohmann::ordered_json;

// A null QString becomes "" here, not a JSON null.
Json text(const QString& s) { return Json(s.toStdString()); }

QByteArray dump(const Json& json) { return QByteArray::fromStdString(json.dump()); }

// isHidden is not sent to the client; the list route acts on it by leaving the mailbox out.
Json mailboxJson(const FakeMailbox& m) {
  Json j = Json::object();
  j["id"] = text(m.id);
  j["address"] = text(m.address);
  j["label"] = text(m.label);
  j["entryUuid"] = text(m.entryUuid);
  j["createdAt"] = text(m.createdAt);
  j["isDisabled"] = m.isDisabled;
  return j;
}

// size is the number the test set, not the length of mime, so the two may differ.
Json mailJson(const FakeMail& m) {
  Json j = Json::object();
  j["id"] = text(m.id);
  j["subject"] = text(m.subject);
  j["sender"] = text(m.sender);
  j["mailboxEntryUuid"] = text(m.mailboxEntryUuid);
  j["createdAt"] = text(m.createdAt);
  j["size"] = m.size;
  j["isRead"] = m.isRead;
  return j;
}

// A query value as a form sends it: "+" is a blank, then percent-decoding.
std::optional<QString> formQueryValue(const QByteArray& target, const QByteArray& key) {
  const qsizetype q = target.indexOf('?');
  if (q < 0) return std::nullopt;
  // Works on the raw target so that "+" and "%2B" can still be told apart.
  for (const QByteArray& pair : target.mid(q + 1).split('&')) {
    // Splits at the first "=", so further ones stay in the value. A key without "=" gives an empty
    // string, which differs from nullopt for a missing key.
    const qsizetype eq = pair.indexOf('=');
    const QByteArray name = eq < 0 ? pair : pair.left(eq);
    if (name != key) continue;
    QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
    // Must come before the percent-decoding: "from+20%2B%2F%3D" becomes "from 20%2B%2F%3D" and
    // then "from 20+/=". The other way round, the decoded "+" would turn into a blank as well.
    value.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
  }
  return std::nullopt;
}

HttpResponse empty200() { return HttpResponse::text(200, {}); }
HttpResponse notFound() { return HttpResponse::json(404, R"({"error":"not found"})"); }

}  // namespace

FakeMailboxService::FakeMailboxService(QString prefix, QObject* parent)
    : QObject(parent), _prefix(std::move(prefix)) {
  while (_prefix.endsWith(QLatin1Char('/'))) _prefix.chop(1);
  // No route is registered on the server itself, so the fallback sees all requests and the
  // matching stays in handle().
  _http.setFallback([this](const HttpRequest& request) { return handle(request); });
}

bool FakeMailboxService::listen() { return _http.listen(); }

QUrl FakeMailboxService::baseUri() const {
  QUrl url = _http.baseUrl();
  url.setPath(_prefix.isEmpty() ? QStringLiteral("/") : _prefix);
  return url;
}

void FakeMailboxService::addToken(const QString& token, bool confirmed) { _tokens.insert(token, confirmed); }

// Also adds the token if it is not known yet.
void FakeMailboxService::setConfirmed(const QString& token, bool confirmed) { _tokens[token] = confirmed; }

// Holds for one registration; a second call before that replaces the first.
void FakeMailboxService::setNextRegistration(const QString& userUuid, const QString& token, const QString& status) {
  _nextRegistration = Registration{userUuid, token, status};
}

void FakeMailboxService::addMailbox(const FakeMailbox& mailbox) { _mailboxes.append(mailbox); }

void FakeMailboxService::addMail(const FakeMail& mail) { _mails.append(mail); }

std::optional<FakeMail> FakeMailboxService::mail(const QString& id) const {
  for (const FakeMail& m : _mails) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

QString FakeMailboxService::pageTokenFor(int offset) { return QStringLiteral("from %1+/=").arg(offset); }

void FakeMailboxService::setFault(Route route, HttpResponse answer, int times) {
  // Replaces an earlier fault on the route together with what was left of its count.
  _faults.insert(route, Fault{std::move(answer), times});
}

void FakeMailboxService::clearFault(Route route) { _faults.remove(route); }

void FakeMailboxService::holdAnswers(Route route) {
  // A second call keeps the present gate. A new one would leave the answers already waiting on the
  // old gate with nobody to open it.
  if (!_held.contains(route)) _held.insert(route, std::make_shared<HttpGate>());
}

void FakeMailboxService::releaseAnswers(Route route) {
  // The gate leaves the map before it opens, so requests arriving from then on get none. Does
  // nothing if the route is not held.
  if (const std::shared_ptr<HttpGate> gate = _held.take(route)) gate->open();
}

// Returns the refusal, or nullopt when the request may go on.
std::optional<HttpResponse> FakeMailboxService::checkBearer(Route route, const HttpRequest& request) const {
  if (route == Route::userRegister) return std::nullopt;
  const QByteArray auth = request.header("Authorization");
  const QString token = auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
  const auto it = _tokens.constFind(token);
  if (token.isEmpty() || it == _tokens.constEnd()) {
    return HttpResponse::json(401, R"({"error":"unauthorized"})");
  }
  // The e-mail status stays reachable with an unconfirmed token, since it is the route that
  // reports "created" or "confirmed".
  if (!*it && route != Route::emailStatus) return HttpResponse::json(403, R"({"error":"not confirmed"})");
  return std::nullopt;
}

HttpResponse FakeMailboxService::handle(const HttpRequest& request) {
  QString path = request.path();
  if (!_prefix.isEmpty()) {
    // The slash is part of the match: with the prefix "/api", "/apix/status" is not found, and
    // neither is "/api" alone.
    if (!path.startsWith(_prefix + QLatin1Char('/'))) return notFound();
    // Keeps the leading slash: "/api/status" becomes "/status".
    path = path.mid(_prefix.size());
  }
  const QByteArray& m = request.method;
  const QStringList parts = path.mid(1).split(QLatin1Char('/'));
  std::optional<Route> route;
  QString param;
  if (m == "GET" && path == QLatin1String("/status")) {
    route = Route::status;
  } else if (m == "GET" && path == QLatin1String("/email/status")) {
    route = Route::emailStatus;
  } else if (m == "POST" && path == QLatin1String("/user/register")) {
    route = Route::userRegister;
  } else if (m == "GET" && path == QLatin1String("/mailbox")) {
    route = Route::mailbox;
  } else if (m == "POST" && path == QLatin1String("/mailbox/create")) {
    route = Route::mailboxCreate;
  } else if (m == "GET" && path == QLatin1String("/mailbox/list")) {
    route = Route::mailboxList;
  } else if (m == "PUT" && parts.size() == 3 && parts[0] == QLatin1String("mailbox") &&
             parts[1] == QLatin1String("update")) {
    route = Route::mailboxUpdate;
    param = parts[2];
  } else if (parts.size() >= 3 && parts[0] == QLatin1String("mailbox") && parts[1] == QLatin1String("message")) {
    param = parts[2];
    // A method or length that fits none of these four leaves the route unset, which ends in a 404.
    if (parts.size() == 3 && m == "GET") route = Route::messageGet;
    if (parts.size() == 3 && m == "DELETE") route = Route::messageDelete;
    if (parts.size() == 4 && m == "POST" && parts[3] == QLatin1String("forward")) route = Route::messageForward;
    if (parts.size() == 4 && m == "PUT" && parts[3] == QLatin1String("read")) route = Route::messageMarkRead;
  }
  if (!route) return notFound();
  // Comes before the faults, so a refused request does not use up a fault's count. Refusals are
  // not held back either.
  if (auto refused = checkBearer(*route, request)) return *refused;
  HttpResponse answer;
  if (auto it = _faults.find(*route); it != _faults.end()) {
    // A fault replaces serve() altogether: a delete answered with a fault leaves the mail in
    // place. The answer is copied before the entry may be erased below.
    answer = it->answer;
    // With times = 2 the first request leaves 1, the second reaches 0 and erases the fault, and
    // the third gets the real answer. -1 is never counted down.
    if (it->times > 0 && --it->times == 0) _faults.erase(it);
  } else {
    answer = serve(*route, request, param);
  }
  // Null when the route is not held. This also overwrites a gate that a fault's answer brought
  // along.
  answer.gate = _held.value(*route);
  return answer;
}

HttpResponse FakeMailboxService::serve(Route route, const HttpRequest& request, const QString& param) {
  Json body;
  if (!request.body.isEmpty()) {
    // Parsing without exceptions marks bad input as discarded. The check applies to any route that
    // gets a body, so a forward body must be a JSON object too.
    body = Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return HttpResponse::json(400, R"({"error":"bad body"})");
  }
  // checkBearer() has already verified the "Bearer " start, so cutting 7 characters leaves the
  // token.
  const auto bearerToken = [&] { return QString::fromUtf8(request.header("Authorization").mid(7)); };
  switch (route) {
    case Route::status: {
      qint64 unread = 0;
      // Counted anew for each request, so marking a mail read or deleting it shows at once.
      for (const FakeMail& mail : _mails) unread += mail.isRead ? 0 : 1;
      Json j = Json::object();
      j["mail"] = Json{{"messagesUnread", unread}};
      return HttpResponse::json(200, dump(j));
    }
    case Route::emailStatus: {
      const bool confirmed = _tokens.value(bearerToken());
      return HttpResponse::json(200, dump(Json{{"status", confirmed ? "confirmed" : "created"}}));
    }
    case Route::userRegister: {
      // Returns before anything changes: a rejected registration is not logged, not counted and
      // leaves a prepared one waiting.
      if (!body.contains("email") || !body["email"].is_string()) return HttpResponse::json(400, R"({"error":"email"})");
      _registeredEmails << QString::fromStdString(body["email"].get<std::string>());
      // Counts prepared registrations too: after a prepared first one, the next default is
      // "user-2" with "token-2".
      ++_registrations;
      const Registration r = _nextRegistration.value_or(Registration{QStringLiteral("user-%1").arg(_registrations),
                                                                     QStringLiteral("token-%1").arg(_registrations),
                                                                     QStringLiteral("created")});
      _nextRegistration.reset();
      // A token that is already known keeps its confirmed state, whatever status is answered.
      if (!_tokens.contains(r.token)) _tokens.insert(r.token, r.status == QLatin1String("confirmed"));
      Json j = Json::object();
      j["userUuid"] = text(r.userUuid);
      j["authToken"] = text(r.token);
      j["status"] = text(r.status);
      return HttpResponse::json(200, dump(j));
    }
    case Route::mailbox: {
      Json data = Json::array();
      for (const FakeMailbox& mailbox : _mailboxes) {
        if (!mailbox.isHidden) data.push_back(mailboxJson(mailbox));
      }
      return HttpResponse::json(200, dump(Json{{"data", data}}));
    }
    case Route::mailboxCreate: {
      // Does not go down on deletion, so the address of a deleted mailbox is not given out again.
      ++_createdMailboxes;
      FakeMailbox mailbox;
      // The number is padded to 12 digits, so the first id ends in "000000000001".
      mailbox.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(_createdMailboxes, 12, 10, QLatin1Char('0'));
      mailbox.address = QStringLiteral("box%1@mail.example").arg(_createdMailboxes);
      mailbox.label = body.value("label", Json()).is_string() ? QString::fromStdString(body["label"].get<std::string>()) : QString();
      mailbox.entryUuid = body.value("entryUuid", Json()).is_string()
                              ? QString::fromStdString(body["entryUuid"].get<std::string>())
                              : QString();
      _mailboxes.append(mailbox);
      return HttpResponse::json(200, dump(Json{{"address", text(mailbox.address)}}));
    }
    case Route::mailboxUpdate: {
      for (qsizetype i = 0; i < _mailboxes.size(); ++i) {
        FakeMailbox& mailbox = _mailboxes[i];
        // The path carries the mailbox's address, not its id.
        if (mailbox.address != param) continue;
        // Only a JSON true deletes, and then the other fields of the request are ignored.
        if (body.value("isDeleted", Json()) == Json(true)) {
          // Ends the use of `mailbox`, which refers into the list; returning at once also keeps
          // the loop index from going stale.
          _mailboxes.removeAt(i);
          return empty200();
        }
        // A field that is missing or of the wrong type leaves the stored value as it is.
        if (body.value("label", Json()).is_string()) mailbox.label = QString::fromStdString(body["label"].get<std::string>());
        if (body.value("entryUuid", Json()).is_string()) {
          mailbox.entryUuid = QString::fromStdString(body["entryUuid"].get<std::string>());
        }
        if (body.value("isDisabled", Json()).is_boolean()) mailbox.isDisabled = body["isDisabled"].get<bool>();
        if (body.value("isHidden", Json()).is_boolean()) mailbox.isHidden = body["isHidden"].get<bool>();
        return empty200();
      }
      return notFound();
    }
    case Route::mailboxList: {
      int offset = 0;
      if (const auto token = formQueryValue(request.target, "page_token")) {
        bool known = false;
        // Finds the offset by rebuilding each possible token. The upper bound is included, so a
        // token for the very end gives an empty page; one beyond it, for instance after deletions,
        // gives 400.
        for (int i = 0; i <= _mails.size() && !known; ++i) {
          if (*token == pageTokenFor(i)) {
            offset = i;
            known = true;
          }
        }
        if (!known) return HttpResponse::json(400, R"({"error":"page token"})");
      }
      Json data = Json::array();
      // With 45 mails and pages of 20, offset 20 ends at 40 and names "from 40+/=" as next; offset
      // 40 ends at 45 and the next token is null. Offsets are positions, so deleting a mail
      // between two pages shifts the later ones.
      const int end = std::min<int>(int(_mails.size()), offset + _pageSize);
      for (int i = offset; i < end; ++i) data.push_back(mailJson(_mails[i]));
      Json page = Json::object();
      page["nextPageToken"] = end < _mails.size() ? text(pageTokenFor(end)) : Json(nullptr);
      page["sinceToken"] = "since-0";
      Json j = Json::object();
      j["page"] = page;
      j["data"] = data;
      return HttpResponse::json(200, dump(j));
    }
    case Route::messageGet: {
      const auto found = mail(param);
      if (!found) return notFound();
      HttpResponse answer;
      answer.status = 200;
      // The source goes out as raw bytes, not as JSON. Fetching it does not mark the mail as read.
      answer.body = found->mime;
      answer.headers.append({QByteArrayLiteral("Content-Type"), found->contentType});
      return answer;
    }
    case Route::messageDelete: {
      for (qsizetype i = 0; i < _mails.size(); ++i) {
        if (_mails[i].id == param) {
          _mails.removeAt(i);
          return empty200();
        }
      }
      return notFound();
    }
    case Route::messageForward: {
      // An unknown id is refused before the log, so forwarded() holds only mails that existed at
      // the time.
      if (!mail(param)) return notFound();
      // Keeps the body bytes as received, not the parsed JSON.
      _forwarded.append({param, request.body});
      return empty200();
    }
    case Route::messageMarkRead: {
      for (FakeMail& m : _mails) {
        if (m.id == param) {
          // Marking a mail that is already read succeeds again.
          m.isRead = true;
          return empty200();
        }
      }
      return notFound();
    }
  }
  // Each case above returns, so this is reached only by a value outside the enum.
  return notFound();
}

}  // namespace zentrel::test
