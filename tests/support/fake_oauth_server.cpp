/*
 * Plays both ends of an OAuth 2.0 sign-in from in-memory tables. A client registered with
 * addClient gets a code from issueCode, and token() redeems that code once for an access and a
 * refresh token; mintTokens skips the exchange and fills the same token tables. isAuthorized then
 * looks a bearer token up in the set that both paths write to. Refusals by issueCode and token()
 * are appended to _problems, so a test can read why a flow stopped. Clients have to be registered
 * first, as both refuse an unknown id.
 */
#include "fake_oauth_server.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace zentrel::test {

FakeOAuthServer::FakeOAuthServer(FakeHttpServer& server, QString tokenPath) {
  // The handler holds a bare this, so the object must stay in place for as long as the server can
  // call it. Other methods than POST are turned away in token().
  server.on("*", tokenPath, [this](const HttpRequest& r) { return token(r); });
}

void FakeOAuthServer::addClient(const QString& clientId, std::optional<QString> secret) {
  _clients.insert(clientId, std::move(secret));
}

QHash<QString, QString> FakeOAuthServer::decodeForm(const QByteArray& body) {
  // Strict form reading: a "+" stays a plus sign, only %XX is decoded.
  QHash<QString, QString> out;
  for (const QByteArray& pair : body.split('&')) {
    // An empty body splits into one empty piece, and "a=1&&b=2" has one in the middle; neither
    // becomes a field.
    if (pair.isEmpty()) continue;
    // Only the first "=" separates: "a=b=c" gives a the value "b=c", and a bare "a" gets an empty
    // value.
    const qsizetype eq = pair.indexOf('=');
    const QByteArray name = eq < 0 ? pair : pair.left(eq);
    const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
    // Decoding after the split lets %26 and %3D stand inside a name or value. A repeated name
    // keeps its last value.
    out.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
               QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
  }
  return out;
}

QString FakeOAuthServer::newToken(const char* kind) {
  // The counter keeps tokens of one server distinct whatever the random part is. On a new server
  // mintTokens yields "access.1." and "refresh.2.", each followed by a base 36 number.
  return QString::fromLatin1(kind) + QLatin1Char('.') + QString::number(++_counter) + QLatin1Char('.') +
         QString::number(QRandomGenerator::global()->generate64(), 36);
}

QString FakeOAuthServer::issueCode(const QUrl& authorizationUrl) {
  const QUrlQuery q(authorizationUrl);
  // Full decoding makes these values comparable with what decodeForm later reads from the token
  // request.
  const auto value = [&](const char* name) { return q.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded); };
  if (value("response_type") != QLatin1String("code")) {
    _problems << QStringLiteral("response_type is not code");
    return {};
  }
  if (!_clients.contains(value("client_id"))) {
    _problems << QStringLiteral("unknown client_id");
    return {};
  }
  if (value("code_challenge_method") != QLatin1String("S256") || value("code_challenge").isEmpty()) {
    _problems << QStringLiteral("no S256 code challenge");
    return {};
  }
  Code code;
  code.clientId = value("client_id");
  code.challenge = value("code_challenge");
  // A missing redirect_uri stays unset, which is not the same as an empty one; token() compares
  // presence as well as value.
  if (q.hasQueryItem(QStringLiteral("redirect_uri"))) code.redirectUri = value("redirect_uri");
  const QString text = newToken("code");
  _codes.insert(text, code);
  return text;
}

// Does not check that the client is registered; renewing with the pair still needs a client that
// token() accepts.
FakeOAuthServer::Tokens FakeOAuthServer::mintTokens(const QString& clientId) {
  Tokens t{newToken("access"), newToken("refresh")};
  _accessTokens.insert(t.accessToken);
  _refreshTokens.insert(t.refreshToken, clientId);
  _latestAccess = t.accessToken;
  _latestRefresh = t.refreshToken;
  return t;
}

bool FakeOAuthServer::isAuthorized(const QByteArray& header) const {
  if (!header.startsWith("Bearer ")) return false;
  return _accessTokens.contains(QString::fromUtf8(header.mid(7)));
}

// Each refusal by token() passes through here, so the recorded problem and the JSON answer carry
// the same code and description.
HttpResponse FakeOAuthServer::error(int status, const QString& error, const QString& description) {
  _problems << error + QStringLiteral(": ") + description;
  QJsonObject body{{QStringLiteral("error"), error}, {QStringLiteral("error_description"), description}};
  return HttpResponse::json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// The caller picks the refresh token, a new one or the one just presented. When withRefresh is
// false the refresh table and _latestRefresh stay untouched, so the client's present token goes on
// working.
HttpResponse FakeOAuthServer::tokenAnswer(const QString& clientId, bool withRefresh, const QString& refresh) {
  const QString access = newToken("access");
  _accessTokens.insert(access);
  _latestAccess = access;
  QJsonObject body{{QStringLiteral("access_token"), access},
                   {QStringLiteral("token_type"), QStringLiteral("bearer")},
                   {QStringLiteral("expires_in"), _expiresIn}};
  if (withRefresh) {
    body.insert(QStringLiteral("refresh_token"), refresh);
    _refreshTokens.insert(refresh, clientId);
    _latestRefresh = refresh;
  }
  if (_scope) body.insert(QStringLiteral("scope"), *_scope);
  return HttpResponse::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpResponse FakeOAuthServer::token(const HttpRequest& request) {
  if (request.method != "POST") return error(405, QStringLiteral("invalid_request"), QStringLiteral("not a POST"));
  if (!request.header("Content-Type").startsWith("application/x-www-form-urlencoded")) {
    return error(400, QStringLiteral("invalid_request"), QStringLiteral("not a form body"));
  }
  const QHash<QString, QString> form = decodeForm(request.body);
  // Stored before the client is authenticated, so lastForm and the counts include requests refused
  // below, but not those with a wrong method or content type.
  _lastForm = form;
  const QString grantType = form.value(QStringLiteral("grant_type"));
  _requestsByGrant[grantType] += 1;

  // Client authentication.
  QString clientId;
  const QByteArray authorization = request.header("Authorization");
  if (!authorization.isEmpty()) {
    if (!authorization.startsWith("Basic ")) {
      return error(401, QStringLiteral("invalid_client"), QStringLiteral("unknown authentication scheme"));
    }
    const QByteArray pair = QByteArray::fromBase64(authorization.mid(6));
    // The pair is split before percent-decoding, so an id can contain a colon written as %3A.
    const qsizetype colon = pair.indexOf(':');
    clientId = QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(colon)));
    const QString secret = QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(colon + 1)));
    // A client without a secret holds nullopt, which differs from every string, so Basic
    // authentication fails for it even with an empty password.
    if (colon < 0 || !_clients.contains(clientId) || _clients.value(clientId) != secret) {
      return error(401, QStringLiteral("invalid_client"), QStringLiteral("bad client credentials"));
    }
    if (form.contains(QStringLiteral("client_secret"))) {
      return error(400, QStringLiteral("invalid_request"), QStringLiteral("two client authentications"));
    }
  } else {
    clientId = form.value(QStringLiteral("client_id"));
    if (!_clients.contains(clientId)) {
      return error(401, QStringLiteral("invalid_client"), QStringLiteral("unknown client"));
    }
    const auto secret = _clients.value(clientId);
    if (secret && form.value(QStringLiteral("client_secret")) != *secret) {
      return error(401, QStringLiteral("invalid_client"), QStringLiteral("client secret missing or wrong"));
    }
    if (!secret && form.contains(QStringLiteral("client_secret"))) {
      return error(400, QStringLiteral("invalid_request"), QStringLiteral("a public client sent a secret"));
    }
  }

  if (grantType == QLatin1String("authorization_code")) {
    const QString codeText = form.value(QStringLiteral("code"));
    auto it = _codes.find(codeText);
    if (it == _codes.end() || it->used) {
      return error(400, QStringLiteral("invalid_grant"), QStringLiteral("unknown or used code"));
    }
    // The code is spent before the remaining checks: a wrong client, redirect address or verifier
    // uses it up, and a corrected second try gets "unknown or used code".
    it->used = true;
    if (it->clientId != clientId) return error(400, QStringLiteral("invalid_grant"), QStringLiteral("client mismatch"));
    const std::optional<QString> redirect = form.contains(QStringLiteral("redirect_uri"))
                                                ? std::optional<QString>(form.value(QStringLiteral("redirect_uri")))
                                                : std::nullopt;
    // Two unset values match, while unset against empty does not.
    if (redirect != it->redirectUri) {
      return error(400, QStringLiteral("invalid_grant"), QStringLiteral("redirect_uri mismatch"));
    }
    const QByteArray verifier = form.value(QStringLiteral("code_verifier")).toLatin1();
    // The S256 transform: the 32 hash bytes become 43 base64url characters without padding, to be
    // equal to the challenge stored by issueCode.
    const QByteArray challenge =
        QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (verifier.isEmpty() || QString::fromLatin1(challenge) != it->challenge) {
      return error(400, QStringLiteral("invalid_grant"), QStringLiteral("code_verifier does not match"));
    }
    return tokenAnswer(clientId, true, newToken("refresh"));
  }
  if (grantType == QLatin1String("refresh_token")) {
    const QString refresh = form.value(QStringLiteral("refresh_token"));
    // Rotation removes a token from _refreshTokens, so this lookup comes first to tell a reused
    // token from an unknown one.
    if (_usedRefreshTokens.contains(refresh)) {
      return error(400, QStringLiteral("invalid_grant"), QStringLiteral("refresh token already used"));
    }
    if (!_refreshTokens.contains(refresh) || _refreshTokens.value(refresh) != clientId) {
      return error(400, QStringLiteral("invalid_grant"), QStringLiteral("unknown refresh token"));
    }
    // With rotation the presented token is retired before the new one is issued. Without it the
    // same token stays valid, and _refreshOnRenewal only decides whether the answer repeats it.
    if (_rotate) {
      _refreshTokens.remove(refresh);
      _usedRefreshTokens.insert(refresh);
      return tokenAnswer(clientId, true, newToken("refresh"));
    }
    return tokenAnswer(clientId, _refreshOnRenewal, refresh);
  }
  return error(400, QStringLiteral("unsupported_grant_type"), grantType);
}

}  // namespace zentrel::test
