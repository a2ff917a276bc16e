#include "app/cloud_storage/webdav/webdav_client.h"

#include <cstring>
#include <initializer_list>

#include <QByteArrayView>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>

#include <botan/hash.h>
#include <qcoro/qcoronetworkreply.h>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/storage/storage_exception.h"
#include "base/secret_wipe.h"
#include "kdbx/kdbx_exceptions.h"
#include "http/answer_text.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"

namespace zentrel {

namespace {

bool explainsAnswer(const QByteArray& name) {
  for (const char* kept : {"etag", "content-type", "content-length"}) {
    if (name.compare(kept, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// The parameters of a challenge ("Digest realm=\"x\", nonce=\"y\", qop=\"auth\"").
QMap<QByteArray, QByteArray> challengeParameters(const QByteArray& text) {
  QMap<QByteArray, QByteArray> out;
  qsizetype pos = 0;
  const qsizetype n = text.size();
  while (pos < n) {
    while (pos < n && (text[pos] == ' ' || text[pos] == ',')) ++pos;
    const qsizetype keyStart = pos;
    while (pos < n && text[pos] != '=' && text[pos] != ',' && text[pos] != ' ') ++pos;
    const QByteArray key = text.mid(keyStart, pos - keyStart).toLower();
    while (pos < n && text[pos] == ' ') ++pos;
    if (pos >= n || text[pos] != '=') {
      if (!key.isEmpty()) out.insert(key, QByteArray());
      continue;
    }
    ++pos;
    while (pos < n && text[pos] == ' ') ++pos;
    QByteArray value;
    if (pos < n && text[pos] == '"') {
      ++pos;
      while (pos < n && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < n) ++pos;
        value += text[pos++];
      }
      ++pos;
    } else {
      const qsizetype valueStart = pos;
      while (pos < n && text[pos] != ',') ++pos;
      value = text.mid(valueStart, pos - valueStart).trimmed();
    }
    if (!key.isEmpty()) out.insert(key, value);
  }
  return out;
}

// Reads whose redirects are followed (to the same origin only): what they
// answer is the same whatever URL it came from. Every other request stays at
// its URL: a write that followed a redirect would be sent on as another
// method (a 301, 302 or 303 turns a PUT into a GET) or to another file, and
// the version a HEAD reports belongs to the URL it was asked for.
bool followsRedirects(const QByteArray& method) {
  return method == "GET" || method == "PROPFIND" || method == "OPTIONS";
}

// Reads the client follows itself, as the same request: the network stack
// turns any request but HEAD into a GET after a 301 or 302.
bool followedAsItself(const QByteArray& method) { return method == "PROPFIND" || method == "OPTIONS"; }

bool sendsOnAsItself(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

QByteArray quoted(const QByteArray& value) {
  QByteArray out = value;
  out.replace('\\', "\\\\").replace('"', "\\\"");
  return '"' + out + '"';
}

// A challenge as a message may show it: its scheme, realm and algorithm. A
// nonce, an opaque value or a token it carries stays out of messages, which
// reach the log.
QString shownChallenge(const QByteArray& challenge) {
  const qsizetype space = challenge.indexOf(' ');
  QByteArray out = (space < 0 ? challenge : challenge.left(space)).trimmed();
  const auto params = challengeParameters(space < 0 ? QByteArray() : challenge.mid(space + 1));
  if (params.contains("realm")) out += " realm=" + quoted(params.value("realm"));
  if (params.contains("algorithm")) out += ", algorithm=" + params.value("algorithm");
  return QString::fromUtf8(out);
}

// The hexadecimal hash of the parts joined by nothing. The parts are fed to
// the hash one by one (no buffer joins them), and the hash's own state is
// wiped when it goes: a secret part leaves no copy.
QByteArray hexHash(const char* algorithm, std::initializer_list<QByteArrayView> parts) {
  const std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw(algorithm);
  for (const QByteArrayView part : parts) {
    hash->update(reinterpret_cast<const uint8_t*>(part.data()), std::size_t(part.size()));
  }
  const Botan::secure_vector<uint8_t> digest = hash->final();
  static const char kHex[] = "0123456789abcdef";
  QByteArray out(qsizetype(digest.size() * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[qsizetype(2 * i)] = kHex[digest[i] >> 4];
    out[qsizetype(2 * i + 1)] = kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

QString explainingHeadersText(const HttpHeaders& headers) {
  QStringList parts;
  for (const auto& [name, value] : headers) {
    if (explainsAnswer(name)) parts << QString::fromLatin1(name) + QStringLiteral(": ") + logSafeText(value, 100);
  }
  return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
}

std::optional<QByteArray> WebDavResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

WebDavClient::WebDavClient(UserNamePasswordCredentials credentials)
    : _credentials(std::move(credentials)),
      _baseUrl(QUrl(_credentials.baseUrl, QUrl::StrictMode)),
      _network(std::make_unique<QNetworkAccessManager>()) {
  if (!_credentials.username) throw kdbx::ArgumentError("Tried to build WebDavClient with a null for field username.");
  if (!_credentials.password) throw kdbx::ArgumentError("Tried to build WebDavClient with a null for field password.");
  // A copy of its own, which the client overwrites when it is done with it
  // (whoever handed the password over wipes theirs).
  QString given = std::move(*_credentials.password);
  _credentials.password = ownCopy(given);
  wipeText(given);
  if (!_baseUrl.isValid() || _baseUrl.isRelative() || _baseUrl.host().isEmpty()) {
    wipeOwnText(*_credentials.password);
    throw kdbx::ArgumentError(QStringLiteral("Invalid WebDAV server address."));
  }
  _network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

WebDavClient::~WebDavClient() {
  // Requests keep the client alive while they run: none runs now.
  release();
}

void WebDavClient::forgetCredentials() {
  if (_credentials.password) wipeOwnText(*_credentials.password);
  // The headers and the first hash are shared with no one but the requests
  // the network stack held, which are gone with it.
  for (QByteArray& header : _unfinishedHeaders) wipeOwnBytes(header);
  _unfinishedHeaders.clear();
  wipeOwnBytes(_digestHa1);
  _digestHa1For.clear();
}

bool WebDavClient::holdsCredentials() const {
  return (_credentials.password && !_credentials.password->isEmpty()) || !_unfinishedHeaders.empty() ||
         !_digestHa1.isEmpty() || _network;
}

void WebDavClient::close() {
  _closed = true;
  // A request that runs still needs the manager and its connections (clearing
  // its caches would cut the answer off): the last one to end lets go.
  if (_running == 0) release();
}

void WebDavClient::requestEnded() {
  if (--_running == 0 && _closed) release();
}

void WebDavClient::release() {
  // The manager takes its connections and its caches (of authentication
  // too) with it.
  if (_network) _network->clearAccessCache();
  _network.reset();
  forgetCredentials();
}

bool WebDavClient::takeChallenge(const QByteArray& challenge, bool first) {
  const qsizetype space = challenge.indexOf(' ');
  const QByteArray schemeName = (space < 0 ? challenge : challenge.left(space)).trimmed().toLower();
  const QByteArray rest = space < 0 ? QByteArray() : challenge.mid(space + 1);
  if (first) {
    if (schemeName == "basic") {
      _scheme = Scheme::basic;
      return true;
    }
    if (schemeName != "digest") {
      throw kdbx::StateError(QStringLiteral("Unsupported authenticate scheme in WWW-Authenticate header ") +
                             shownChallenge(challenge));
    }
    _scheme = Scheme::digest;
  } else if (_scheme != Scheme::digest || schemeName != "digest") {
    return false;
  }
  const auto params = challengeParameters(rest);
  if (!first && params.value("stale").toLower() != "true") return false;
  _digest.realm = params.value("realm");
  if (params.value("nonce") != _digest.nonce) _digest.nonceCount = 0;
  _digest.nonce = params.value("nonce");
  _digest.opaque = params.value("opaque");
  _digest.algorithm = params.value("algorithm");
  _digest.qopAuth = false;
  for (const QByteArray& q : params.value("qop").split(',')) {
    if (q.trimmed().toLower() == "auth") _digest.qopAuth = true;
  }
  const QByteArray algorithm = _digest.algorithm.toUpper();
  if (!algorithm.isEmpty() && algorithm != "MD5" && algorithm != "MD5-SESS" && algorithm != "SHA-256" &&
      algorithm != "SHA-256-SESS") {
    throw kdbx::StateError(QStringLiteral("Unsupported authenticate scheme in WWW-Authenticate header ") +
                           shownChallenge(challenge));
  }
  return true;
}

QByteArray WebDavClient::authorization(const QByteArray& method, const QUrl& url) {
  if (_scheme == Scheme::basic) {
    // Each piece is made at its final size (a buffer that grows leaves its
    // old bytes behind) and overwritten as soon as the next is made.
    const QByteArray user = _credentials.username->toUtf8();
    QByteArray pass = _credentials.password->toUtf8();
    QByteArray joined(user.size() + 1 + pass.size(), Qt::Uninitialized);
    std::memcpy(joined.data(), user.constData(), std::size_t(user.size()));
    joined[user.size()] = ':';
    std::memcpy(joined.data() + user.size() + 1, pass.constData(), std::size_t(pass.size()));
    wipeBytes(pass);
    QByteArray encoded = joined.toBase64();
    wipeBytes(joined);
    QByteArray header(6 + encoded.size(), Qt::Uninitialized);
    std::memcpy(header.data(), "Basic ", 6);
    std::memcpy(header.data() + 6, encoded.constData(), std::size_t(encoded.size()));
    wipeBytes(encoded);
    return header;
  }
  if (_scheme != Scheme::digest) return QByteArray();

  const QByteArray algorithm = _digest.algorithm.toUpper();
  const char* hashName = algorithm.startsWith("SHA-256") ? "SHA-256" : "MD5";
  const QByteArray user = _credentials.username->toUtf8();
  // The first hash stands for the password in this realm: made once per
  // realm, the password is not unmasked again for every request.
  const QByteArray ha1For = _digest.realm + '\n' + hashName;
  if (_digestHa1.isEmpty() || _digestHa1For != ha1For) {
    wipeOwnBytes(_digestHa1);
    QByteArray pass = _credentials.password->toUtf8();
    _digestHa1 = hexHash(hashName, {user, ":", _digest.realm, ":", pass});
    wipeBytes(pass);
    _digestHa1For = ha1For;
  }
  const QByteArray uri = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  const QByteArray cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
  ++_digest.nonceCount;
  const QByteArray nc = QByteArray::number(_digest.nonceCount, 16).rightJustified(8, '0');
  QByteArray sessionHa1;
  if (algorithm.endsWith("-SESS")) sessionHa1 = hexHash(hashName, {_digestHa1, ":", _digest.nonce, ":", cnonce});
  const QByteArray& ha1 = sessionHa1.isEmpty() ? _digestHa1 : sessionHa1;
  const QByteArray ha2 = hexHash(hashName, {method, ":", uri});
  const QByteArray response =
      _digest.qopAuth ? hexHash(hashName, {ha1, ":", _digest.nonce, ":", nc, ":", cnonce, ":auth:", ha2})
                      : hexHash(hashName, {ha1, ":", _digest.nonce, ":", ha2});
  wipeBytes(sessionHa1);
  QByteArray out = "Digest username=" + quoted(user) + ", realm=" + quoted(_digest.realm) +
                   ", nonce=" + quoted(_digest.nonce) + ", uri=" + quoted(uri) + ", response=" + quoted(response);
  if (!_digest.algorithm.isEmpty()) out += ", algorithm=" + _digest.algorithm;
  if (!_digest.opaque.isEmpty()) out += ", opaque=" + quoted(_digest.opaque);
  if (_digest.qopAuth) out += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
  return out;
}

QCoro::Task<WebDavResponse> WebDavClient::sendOnce(const QByteArray& method, const QUrl& url,
                                                   const HttpHeaders& headers, const QByteArray& body,
                                                   const CancellationPtr& cancellation) {
  throwIfCancelled(cancellation);
  // A signed-out client sends nothing (it holds no credentials any more).
  if (_closed || !_network) throw LoadFileException(QStringLiteral("Unable to load cloud storage credentials."));
  ++_running;
  struct Running {
    WebDavClient* client;
    ~Running() { client->requestEnded(); }
  } running{this};
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  if (!followsRedirects(method) || followedAsItself(method)) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  }
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // The request's own Authorization header: overwritten once its answer is
  // in (the network stack's copies of the request share this buffer), or,
  // when the request ends before that, once the network stack is gone.
  struct SpentHeader {
    WebDavClient* client;
    QByteArray value;
    bool answered = false;
    ~SpentHeader() {
      if (value.isEmpty()) return;
      if (answered || !client->_network) {
        wipeOwnBytes(value);
      } else {
        client->_unfinishedHeaders.push_back(std::move(value));
      }
    }
  } spent{this, {}};
  if (_scheme != Scheme::none) {
    spent.value = authorization(method, url);
    request.setRawHeader("Authorization", spent.value);
  }
  prepareRequestWithinLimits(request);
  // HEAD goes through its own operation: as a custom verb the connection
  // would wait for the body its Content-Length announces until the server
  // closes it.
  QNetworkReply* raw = nullptr;
  if (method == "HEAD") {
    raw = _network->head(request);
  } else if (body.isNull() && method != "PUT") {
    raw = _network->sendCustomRequest(request, method);
  } else {
    raw = _network->sendCustomRequest(request, method, body);
  }
  std::unique_ptr<QNetworkReply> reply(raw);
  // A file comes whole under the download ceiling; listings and other answers
  // under the answer ceiling.
  const HttpBodyKind kind = method == "GET" ? HttpBodyKind::download : HttpBodyKind::answer;
  QByteArray received = co_await readReplyWithin(reply.get(), kind, cancellation);
  spent.answered = reply->isFinished();
  WebDavResponse response;
  response.url = url;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    throw StorageUnknownException(QStringLiteral("Error during request. (") + networkErrorText(*reply) +
                                  QStringLiteral(")"));
  }
  response.status = status.toInt();
  response.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  for (const auto& pair : reply->rawHeaderPairs()) response.headers.append(pair);
  response.body = std::move(received);
  co_return response;
}

QCoro::Task<WebDavResponse> WebDavClient::send(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body,
                                               CancellationPtr cancellation) {
  if (!isSameOrigin(url)) {
    throw kdbx::ArgumentError(QStringLiteral("Refusing a WebDAV request outside the server's address."));
  }
  QUrl at = url;
  for (int hop = 0;; ++hop) {
    QCoro::Task<WebDavResponse> sending = sendAuthenticated(method, at, headers, body, cancellation);
    WebDavResponse response = co_await std::move(sending);
    if (!followedAsItself(method) || !sendsOnAsItself(response.status) || hop >= kMaxRedirects) co_return response;
    const std::optional<QByteArray> location = response.header("Location");
    if (!location || location->trimmed().isEmpty()) co_return response;
    const QUrl target = at.resolved(QUrl::fromEncoded(location->trimmed()));
    if (!redirectAllowed(at, target, RedirectRule::sameOrigin) || !isSameOrigin(target)) {
      throw HttpRedirectException::offServer(target);
    }
    at = target;
  }
}

QCoro::Task<WebDavResponse> WebDavClient::sendAuthenticated(const QByteArray& method, const QUrl& url,
                                                            const HttpHeaders& headers, const QByteArray& body,
                                                            const CancellationPtr& cancellation) {
  const bool hadScheme = _scheme != Scheme::none;
  QCoro::Task<WebDavResponse> sending = sendOnce(method, url, headers, body, cancellation);
  WebDavResponse response = co_await std::move(sending);
  if (response.status != 401) co_return response;
  const std::optional<QByteArray> challenge = response.header("WWW-Authenticate");
  if (!challenge) {
    throw AuthenticationException(QStringLiteral("Provided credentials were invalid. (Server Response 401)"));
  }
  // Several challenges may come joined; the first one names the scheme.
  const QByteArray first = challenge->split('\n').first().trimmed();
  if (!takeChallenge(first, !hadScheme)) co_return response;
  QCoro::Task<WebDavResponse> again = sendOnce(method, url, headers, body, cancellation);
  WebDavResponse second = co_await std::move(again);
  co_return second;
}

}  // namespace zentrel
