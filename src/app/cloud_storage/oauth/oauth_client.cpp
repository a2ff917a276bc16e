/*
 * Gets access tokens from a token endpoint and sends HTTP requests that carry them. A request
 * enters through send, which decides whether it gets the token, renews a token that is about to
 * run out, and passes the request on to a loop that follows redirects. A 401 answer leads back
 * through renewal to one more attempt. Renewals from concurrent requests are joined into one run,
 * which replaces the shared credentials before the hook hears of them. Both the renewal here and
 * the first code exchange of a sign-in read their answer through requestOAuthToken.
 */
#include "app/cloud_storage/oauth/oauth_client.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "app/storage/file_source_url.h"
#include "app/utils/uri_encoding.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "http/redirect_rule.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

const Logger _logger("zentrel.oauth_client");

using Json = nlohmann::json;

// A missing member and one that is not a string both give nullopt, so callers that need the text
// have a single case to refuse.
std::optional<QString> textMember(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// A JSON number whose value is a whole number, however it is written
// ("3600", "3600.0", "9.2e15").
bool isWholeNumber(const Json& value) {
  // Integers beyond 64 bits are parsed as floating point, so they reach the test below. The finite
  // check is needed because floor leaves infinity unchanged, which would otherwise count as whole.
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double v = value.get<double>();
  return std::isfinite(v) && std::floor(v) == v;
}

// The seconds of an "expires_in": a whole number, in JSON (written with a
// fraction or an exponent too) or as decimal digits in a text, at most
// kOAuthMaxLifetimeSeconds (a longer lifetime is taken as that). Anything
// else, a negative number included, is an invalid answer.
qint64 oauthLifetimeSeconds(const Json& value, int status) {
  // The limit is compared as a double, before the conversion, because converting a double outside
  // the qint64 range is undefined. 3.6e3 gives 3600 and 9.2e15 gives the maximum, while 3600.5
  // matches no branch and ends at the throw at the bottom.
  if (value.is_number_float() && isWholeNumber(value)) {
    const double seconds = value.get<double>();
    if (seconds < 0) throw OAuthResponseException(status, QStringLiteral("\"expires_in\" is negative."));
    return seconds >= double(kOAuthMaxLifetimeSeconds) ? kOAuthMaxLifetimeSeconds : qint64(seconds);
  }
  // This test must precede the signed one: is_number_integer is also true for unsigned values, and
  // 18446744073709551615 read as int64 would become -1 and be reported as negative.
  if (value.is_number_unsigned()) {
    return qint64(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::uint64_t(kOAuthMaxLifetimeSeconds)));
  }
  if (value.is_number_integer()) {
    const std::int64_t seconds = value.get<std::int64_t>();
    if (seconds < 0) throw OAuthResponseException(status, QStringLiteral("\"expires_in\" is negative."));
    return std::min<qint64>(seconds, kOAuthMaxLifetimeSeconds);
  }
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]+$"));
    if (digits.match(text).hasMatch()) {
      const bool negative = text.startsWith(QLatin1Char('-'));
      QString magnitude = negative ? text.mid(1) : text;
      // Leading zeros go before the sign and the length are judged. "0003600" gives 3600, "-0"
      // leaves nothing and counts as 0, and "-5" is refused. What remains has at most 18 digits
      // when converted, which fits a qint64.
      qsizetype zeros = 0;
      while (zeros < magnitude.size() && magnitude.at(zeros) == QLatin1Char('0')) ++zeros;
      magnitude.remove(0, zeros);
      if (magnitude.isEmpty()) return 0;
      if (negative) throw OAuthResponseException(status, QStringLiteral("\"expires_in\" is negative."));
      // Past 18 digits it is past the longest lifetime anyway.
      if (magnitude.size() > 18) return kOAuthMaxLifetimeSeconds;
      return std::min<qint64>(magnitude.toLongLong(), kOAuthMaxLifetimeSeconds);
    }
  }
  throw OAuthResponseException(status, QStringLiteral("\"expires_in\" is not a whole number of seconds."));
}

}  // namespace

// Works on its own copies of the settings and the form, so the caller's may change during the
// wait. The checks run from the most specific answer to the most general, so that an OAuth error
// is reported as such whatever the status.
QCoro::Task<OAuthCredentials> requestOAuthToken(QNetworkAccessManager& network, OAuthClientSettings settings,
                                                QList<QPair<QString, QString>> form) {
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = settings.tokenEndpoint;
  request.headers.emplaceBack("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplaceBack("Accept", "application/json");
  // An empty secret is treated like none, which makes the client public: its id then goes into the
  // body and no Basic header is sent.
  const bool hasSecret = settings.clientSecret && !settings.clientSecret->isEmpty();
  QByteArray authorization;
  if (hasSecret && !settings.secretInBody) {
    // Both parts form-encoded first (RFC 6749, section 2.3.1).
    const QByteArray pair = encodeUriComponent(settings.clientId).toLatin1() + ':' +
                            encodeUriComponent(*settings.clientSecret).toLatin1();
    // Handed to sendHttpRequest as a separate argument instead of joining request.headers, so the
    // description of the request logged below cannot contain it.
    authorization = "Basic " + pair.toBase64();
  } else {
    form.append({QStringLiteral("client_id"), settings.clientId});
    if (hasSecret) form.append({QStringLiteral("client_secret"), *settings.clientSecret});
  }
  request.body = encodeForm(form);
  _logger.fine(QStringLiteral("token request: ") + request.describe());
  auto sending = sendHttpRequest(network, request, authorization);
  const OAuthHttpResponse response = co_await sending;
  // Read as soon as the answer is there, since the lifetime counts from this moment.
  const qint64 answeredAt = settings.clock();
  _logger.fine(QStringLiteral("token response (") + QString::number(response.status) + QStringLiteral(")"));

  if (jsonTooDeepAt(response.body)) {
    throw OAuthResponseException(response.status, QStringLiteral("the answer is nested deeper than %1 levels.")
                                                      .arg(kMaxJsonDepth));
  }
  // Parsing without exceptions turns a malformed body into a discarded value that is not an
  // object. An HTML error page with status 502 is therefore reported as a refused request, and the
  // same page with status 200 as not being a JSON object.
  Json json = Json::parse(response.body.toStdString(), nullptr, false);
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    throw OAuthAuthorizationException(response.status, *textMember(json, "error"),
                                      textMember(json, "error_description"), textMember(json, "error_uri"));
  }
  if (!response.isSuccess()) {
    throw OAuthResponseException(response.status, QStringLiteral("the server refused the token request."));
  }
  if (!json.is_object()) throw OAuthResponseException(response.status, QStringLiteral("the answer is not a JSON object."));
  const auto access = textMember(json, "access_token");
  if (!access || access->isEmpty()) {
    throw OAuthResponseException(response.status, QStringLiteral("the answer holds no access token."));
  }
  const auto type = textMember(json, "token_type");
  if (!type || type->compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0) {
    throw OAuthResponseException(response.status, QStringLiteral("the token type is not \"bearer\"."));
  }
  OAuthCredentials out;
  out.accessToken = *access;
  out.refreshToken = textMember(json, "refresh_token");
  out.idToken = textMember(json, "id_token");
  out.tokenEndpoint = settings.tokenEndpoint.toString(QUrl::FullyEncoded);
  if (const auto scope = textMember(json, "scope")) {
    // An empty scope text gives an empty list, not an absent one, and renew carries the old scopes
    // over only when they are absent.
    out.scopes = scope->split(QLatin1Char(' '), Qt::SkipEmptyParts);
  }
  // Stricter than the reading below: with this setting a missing or null "expires_in" and the text
  // "3600" are refused, whereas without it the first two mean no known expiry and the third is
  // 3600 seconds.
  if (settings.requireIntegerExpiresIn) {
    const auto it = json.find("expires_in");
    if (it == json.end() || !isWholeNumber(*it)) {
      throw OAuthResponseException(response.status, QStringLiteral("\"expires_in\" is not an integer."));
    }
  }
  if (const auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    const qint64 seconds = oauthLifetimeSeconds(*it, response.status);
    // Answered at 1000000 ms with 3600 seconds and a leeway of 20000 ms, the expiry becomes
    // 4580000. With the 60000 ms margin, send then renews from 4520000 on. The cap on the seconds
    // keeps the product far from overflow.
    out.expiration = answeredAt + seconds * 1000 - settings.expiryLeewayMs;
  }
  co_return out;
}

OAuthClient::OAuthClient(OAuthClientSettings settings, OAuthCredentials credentials,
                         OAuthCredentialsHook onCredentials)
    : _settings(std::move(settings)),
      _credentials(std::move(credentials)),
      _onCredentials(std::move(onCredentials)),
      _network(std::make_unique<QNetworkAccessManager>()) {
  // A caller may pass an empty function as the clock, and calling that would throw
  // std::bad_function_call.
  if (!_settings.clock) _settings.clock = oauthSystemClock;
}

OAuthClient::~OAuthClient() = default;

// Sets a flag that send tests at the start of each pass and renew tests before it calls the hook,
// so a renewal still under way at sign-out ends without its tokens being stored.
void OAuthClient::close() {
  _closed = true;
  if (_network) _network->clearConnectionCache();
}

// With an empty apiOrigins list no request gets the token.
bool OAuthClient::isApiOrigin(const QUrl& url) const {
  for (const auto& origin : _settings.apiOrigins) {
    if (isSameOrigin(origin, url)) return true;
  }
  return false;
}

// Runs at most twice: the flag `renewed` allows one renewal per call, whether made ahead of time
// or after a 401. A second 401 goes back to the caller as the answer, which prevents an endless
// loop. Holding `self` keeps the client alive across the waits.
QCoro::Task<OAuthHttpResponse> OAuthClient::send(OAuthHttpRequest request) {
  auto self = shared_from_this();
  bool renewed = false;
  for (;;) {
    if (_closed) throw kdbx::StateError("The OAuth client was closed.");
    QByteArray token;
    if (request.authenticated && isApiOrigin(request.url)) {
      const qint64 now = _settings.clock();
      // The margin applies only where a refresh token exists. With 30 seconds left, a renewable
      // token is replaced first, while one that cannot be renewed is still used until it has
      // really expired.
      if (_credentials.isExpired(now, kOAuthRenewalMarginMs) && _credentials.canRefresh() && !renewed) {
        auto renewing = renew();
        co_await renewing;
        renewed = true;
      } else if (_credentials.isExpired(now) && !_credentials.canRefresh()) {
        throw OAuthExpiredException();
      }
      // Copied before the wait, so that after a 401 it can be told which token the server turned
      // down.
      token = _credentials.accessToken.toUtf8();
    }
    auto sending = sendFollowingRedirects(request, token);
    OAuthHttpResponse response = co_await sending;
    if (response.status == 401 && !token.isEmpty() && !renewed && _credentials.canRefresh()) {
      _logger.fine(QStringLiteral("Got 401 for ") + request.describe() + QStringLiteral(", renewing the token."));
      // If the current token differs from the one sent, another request has renewed it meanwhile.
      // The retry then just uses the new one, without spending a second renewal.
      if (_credentials.accessToken.toUtf8() == token) {
        auto renewing = renew();
        co_await renewing;
      }
      renewed = true;
      continue;
    }
    co_return response;
  }
}

// Takes the request by value: the changes made while following redirects are confined to this
// call, so a retry from send starts again at the first address with the original method and body.
QCoro::Task<OAuthHttpResponse> OAuthClient::sendFollowingRedirects(OAuthHttpRequest request, QByteArray token) {
  auto self = shared_from_this();
  for (int hop = 0;; ++hop) {
    // Decided anew for each hop from the current address, so a token passed in is still withheld
    // where the address is not an API origin.
    const bool bearer = !token.isEmpty() && request.authenticated && isApiOrigin(request.url);
    _logger.fine(QStringLiteral("request: ") + request.describe());
    auto sending = sendHttpRequest(*_network, request, bearer ? QByteArray("Bearer ") + token : QByteArray());
    OAuthHttpResponse response = co_await sending;
    const int s = response.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || !response.hasHeader("Location")) co_return response;
    // `hop` equals the number of redirects followed so far, so exactly kMaxRedirects are followed
    // and the next one fails.
    if (hop >= kMaxRedirects) {
      throw HttpClientException(QStringLiteral("Request ") + request.describe() +
                                QStringLiteral(" failed: too many redirects"));
    }
    const QUrl target = request.url.resolved(QUrl::fromEncoded(response.header("Location")));
    if (!target.isValid() || (target.scheme() != QLatin1String("https") && target.scheme() != QLatin1String("http"))) {
      throw HttpClientException(QStringLiteral("Request ") + request.describe() +
                                QStringLiteral(" failed: invalid redirect"));
    }
    // Within the origin, as every client of the program; a download the API
    // hands on to another server goes there as a plain GET, never to plain
    // http from https, and never with the token.
    const RedirectRule rule =
        request.redirects == RedirectRule::handOff && request.method == "GET" && request.body.isEmpty()
            ? RedirectRule::handOff
            : RedirectRule::sameOrigin;
    if (!redirectAllowed(request.url, target, rule)) {
      _logger.warning(QStringLiteral("Refused a redirect (") + QString::number(s) + QStringLiteral(") of ") +
                      request.describe() + QStringLiteral(" to ") + target.host());
      throw HttpRedirectException::offServer(target);
    }
    // Compared while request.url is still the old address. Once cleared, the flag stays cleared
    // for the rest of the chain: a later redirect back to an API origin does not regain the token.
    if (!isSameOrigin(target, request.url)) request.authenticated = false;
    // 303 turns any method into GET, 301 and 302 do so for POST, and 307 and 308 keep method and
    // body. Content-Type goes along with the body it described.
    if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      HttpHeaderList kept;
      for (const auto& h : request.headers) {
        if (h.first.compare("Content-Type", Qt::CaseInsensitive) != 0) kept.append(h);
      }
      request.headers = kept;
    }
    request.url = target;
    // The query is left out of the log, and for a request marked secretAddress the path too.
    _logger.fine(QStringLiteral("following redirect (") + QString::number(s) + QStringLiteral(") to ") +
                 (request.secretAddress ? target.host() : target.host() + target.path(QUrl::FullyEncoded)));
  }
}

// Unlike send, this renews without looking at the expiry. `self` keeps the client, and with it the
// joined run, alive until the result is there.
QCoro::Task<OAuthCredentials> OAuthClient::refreshCredentials() {
  auto self = shared_from_this();
  auto renewing = renew();
  OAuthCredentials fresh = co_await renewing;
  co_return fresh;
}

// Takes no strong reference before the run starts, so its callers must hold one across the wait,
// as send and refreshCredentials do. If the token request throws, the old credentials stay in
// place and the hook is not called.
QCoro::Task<OAuthCredentials> OAuthClient::renew() {
  std::weak_ptr<OAuthClient> weak = weak_from_this();
  auto joined = _renewal.joinRun([weak]() -> QCoro::Task<OAuthCredentials> {
    auto self = weak.lock();
    if (!self) throw kdbx::StateError("The OAuth client was closed.");
    // A copy, because its values are needed again after the wait to fill gaps in the answer.
    const OAuthCredentials old = self->_credentials;
    if (!old.canRefresh() || !old.tokenEndpoint) throw OAuthExpiredException();
    // A differing stored endpoint is only logged. The request is built from the settings, so
    // stored text cannot redirect the refresh token elsewhere.
    if (*old.tokenEndpoint != self->_settings.tokenEndpoint.toString(QUrl::FullyEncoded)) {
      _logger.warning(QStringLiteral(
          "The stored token endpoint is not this provider's; renewing at the configured endpoint."));
    }
    _logger.fine(QStringLiteral("Renewing the access token."));
    auto requesting = requestOAuthToken(*self->_network, self->_settings,
                                        {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                         {QStringLiteral("refresh_token"), *old.refreshToken}});
    OAuthCredentials fresh = co_await requesting;
    // A server may leave out the refresh token when the old one stays valid. Without this
    // carry-over the client could not renew a second time, and the stored set would lose it as
    // well.
    if (!fresh.refreshToken) fresh.refreshToken = old.refreshToken;
    if (!fresh.idToken) fresh.idToken = old.idToken;
    if (!fresh.scopes) fresh.scopes = old.scopes;
    // Assigned before the hook runs, so a hook that reads credentials() sees the new set.
    self->_credentials = fresh;
    // A client closed meanwhile (signed out) must not bring its tokens back.
    if (self->_onCredentials && !self->_closed) self->_onCredentials(fresh);
    co_return fresh;
  });
  OAuthCredentials fresh = co_await joined;
  co_return fresh;
}

}  // namespace zentrel
