/*
 * Keeps the locally stored message configuration up to date. Each value from the store reaches
 * onData, which compares the age of the stored configuration with a limit and, when it is too old,
 * awaits a reload that concurrent callers share. The reload asks the service, or takes the initial
 * configuration when fetching is disabled, and writes the result back together with the current
 * time. The request object is made at the first real fetch, because its headers need the device id
 * from the loaded state and the package info.
 */
#include "tavro_client/tavro_client.h"

#include <algorithm>
#include <cstdlib>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUuid>
#include <qcoro/qcoronetworkreply.h>

#include "base/async.h"
#include "base/bounded_json.h"
#include "base/form_encoding.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"
#include "http/answer_text.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace tavro {

namespace {

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("tavro.tavro_client");
  return instance;
}

// "1:00:00.000000", hours not padded.
QString durationText(std::chrono::microseconds d) {
  // The sign is split off first, so that the divisions and remainders work on a non-negative
  // number. 3661000005 microseconds give 3661 whole seconds and so "1:01:01.000005".
  const bool negative = d.count() < 0;
  const long long us = std::llabs(d.count());
  const long long totalSeconds = us / 1000000;
  return (negative ? QStringLiteral("-") : QString()) + QString::number(totalSeconds / 3600) +
         QStringLiteral(":%1:%2.%3")
             .arg((totalSeconds / 60) % 60, 2, 10, QLatin1Char('0'))
             .arg(totalSeconds % 60, 2, 10, QLatin1Char('0'))
             .arg(us % 1000000, 6, 10, QLatin1Char('0'));
}

// The length in characters of strict UTF-8 text; none when it is not.
// Decoded piece by piece (each piece ends before a character's first octet),
// so that no second copy of a large body is made.
std::optional<qsizetype> utf8Length(const QByteArray& bytes) {
  constexpr qsizetype kPiece = qsizetype(1) << 20;
  qsizetype length = 0;
  qsizetype at = 0;
  while (at < bytes.size()) {
    // `end` is the first octet of the next piece. If it is a continuation octet, the cut moves
    // back: for a character of the octets e2 82 ac cut before ac, two steps lead to e2, and the
    // whole character goes to the next piece. Keeping `end` above `at + 1` leaves at least one
    // octet per piece, so the loop advances even on malformed input.
    qsizetype end = std::min(bytes.size(), at + kPiece);
    // Back to the start of a character, at most three continuation octets.
    for (int back = 0; back < 3 && end < bytes.size() && end > at + 1 && (uchar(bytes[end]) & 0xc0) == 0x80; ++back) {
      --end;
    }
    // A stateless decoder reports a sequence cut off at the end of its input as an error instead
    // of waiting for more, so a truncated last character is found too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens only on conversion to QString, so the error flag means something only after
    // this line. The size counts UTF-16 units: a character outside the basic plane adds 2.
    length += QString(decoder.decode(QByteArrayView(bytes).sliced(at, end - at))).size();
    if (decoder.hasError()) return std::nullopt;
    at = end;
  }
  return length;
}

// The start of an answer's body for a log line: a short piece, cut.
// Of an answer's body only its start, without credentials or control
// characters.
QString quotedBody(const QByteArray& bytes) { return zentrel::answerExcerpt(bytes); }

// A plain view of an HTTP reply that frees it later.
struct ReplyDeleter {
  // Freed from the event loop, since the coroutine that owns the reply may be resumed from within
  // one of the reply's own signals.
  void operator()(QNetworkReply* r) const { r->deleteLater(); }
};

}  // namespace

QString TavroPackageInfo::toString() const {
  return QStringLiteral("TavroPackageInfo(packageName: ") + packageName + QStringLiteral(", version: ") + version +
         QStringLiteral(", buildNumber: ") + buildNumber + QLatin1Char(')');
}

QString operatingSystemName() { return zentrel::ZentrelPlatform::operatingSystem(); }

// ---------------------------------------------------------------------------
// TavroOpts

TavroOpts::TavroOpts(PackageInfoProvider provider, DirectoryProvider directory, QString endpoint)
    : endpointUrl(std::move(endpoint)),
      packageInfoProvider(std::move(provider)),
      storeDirectory(std::move(directory)),
      clock(std::make_shared<kdbx::SystemClock>()) {}

QCoro::Task<TavroPackageInfo> TavroOpts::getPackageInfo() const {
  if (!packageInfoProvider) throw kdbx::StateError(QStringLiteral("No package info provider."));
  auto asking = packageInfoProvider();
  TavroPackageInfo info = co_await asking;
  co_return info;
}

kdbx::IsoDateTime TavroOpts::nowUtc() const {
  const kdbx::KdbxDateTime now = clock ? clock->now() : kdbx::Clock::utcNow();
  return kdbx::IsoDateTime::fromMicroseconds(now.time_since_epoch().count(), true);
}

// With this date the strict comparison in onData does not replace a stored configuration dated
// 1970 or later.
TavroConfig TavroOpts::defaultInitialConfig() {
  return TavroConfig{kdbx::IsoDateTime::fromMicroseconds(0, true), {}};
}

std::unique_ptr<QNetworkAccessManager> TavroOpts::createDefaultClient() {
  return std::make_unique<QNetworkAccessManager>();
}

// ---------------------------------------------------------------------------
// TavroApi

TavroApi::TavroApi(const TavroOpts& opts, TavroPackageInfo packageInfo, Headers defaultHeaders)
    : _opts(opts), _packageInfo(std::move(packageInfo)), _defaultHeaders(std::move(defaultHeaders)) {}

TavroApi::~TavroApi() = default;

QByteArray TavroApi::toUserAgent(const TavroPackageInfo& info) {
  return (QStringLiteral("tavro (") + operatingSystemName() + QStringLiteral(", ") + info.packageName +
          QLatin1Char('@') + info.version + QLatin1Char('+') + info.buildNumber + QLatin1Char(')'))
      .toUtf8();
}

QList<QPair<QString, QString>> TavroApi::toQueryParameters(const TavroPackageInfo& info) {
  return {{QStringLiteral("package"), info.packageName}, {QStringLiteral("platform"), operatingSystemName()}};
}

// The endpoint is parsed once and kept; a bad one is not kept, so every call raises again. A query
// in the endpoint itself is replaced by the parameters.
QUrl TavroApi::uri(const QStringList& pathSegments, const QList<QPair<QString, QString>>& parameters) {
  if (!_endpoint) {
    const QUrl parsed(_opts.endpointUrl, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
      throw kdbx::FormatException(QStringLiteral("Invalid endpoint URL: ") + _opts.endpointUrl);
    }
    _endpoint = parsed;
  }
  QUrl url = *_endpoint;
  QString path = url.path(QUrl::FullyEncoded);
  for (const QString& segment : pathSegments) {
    // A slash is added only where one is lacking: "/tavro" and "/tavro/" both lead to
    // "/tavro/messages.json". The path is handled in encoded form throughout, so a slash inside a
    // segment stays "%2F" and does not start a new segment.
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += QString::fromLatin1(QUrl::toPercentEncoding(segment));
  }
  url.setPath(path, QUrl::StrictMode);
  QStringList query;
  for (const auto& [name, value] : parameters) {
    query << zentrel::encodeQueryComponent(name) + QLatin1Char('=') + zentrel::encodeQueryComponent(value);
  }
  url.setQuery(query.join(QLatin1Char('&')), QUrl::StrictMode);
  return url;
}

QCoro::Task<std::optional<TavroConfig>> TavroApi::fetchConfig() {
  // Built outside the try block, since the handler below needs the address for its log line; an
  // invalid endpoint is therefore raised without that warning.
  const QUrl url = uri({QStringLiteral("messages.json")}, toQueryParameters(_packageInfo));
  try {
    if (!_client) _client = _opts.createClient();
    logger().finest(QStringLiteral("loading ") + url.toString() + QStringLiteral(" with QNetworkAccessManager"));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", toUserAgent(_packageInfo));
    for (const auto& [name, value] : _defaultHeaders) request.setRawHeader(name, value);
    zentrel::setRedirectRule(request, zentrel::RedirectRule::none);
    zentrel::prepareRequestWithinLimits(request);
    // The POST has an empty body; what the service learns is in the query and the headers.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(_client->sendCustomRequest(request, QByteArrayLiteral("POST")));
    // The answer's ceiling and connect timeout are those of every request;
    // the stall timeout is this client's own.
    zentrel::HttpLimits limits = zentrel::HttpLimits::current();
    limits.stallTimeout = kStallTimeout;
    QByteArray bytes;
    try {
      bytes = co_await zentrel::readReplyWithin(reply.get(), zentrel::HttpBodyKind::answer, nullptr, limits);
    } catch (const zentrel::HttpFramingException& e) {
      // An interim status taken for the answer is a status other than 2xx:
      // there is no configuration, and its body was not read.
      if (e.kind() != zentrel::HttpFramingException::Kind::interimAnswer) throw;
      logger().fine(QStringLiteral("Error while loading tavro config. ") + QString::number(e.interimStatus()) +
                    QStringLiteral(" - "));
      co_return std::nullopt;
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt sets no status when no HTTP answer arrived, as after a refused connection, so this is a
    // failure and not an answer without configuration.
    if (!statusAttribute.isValid()) {
      throw std::runtime_error((QStringLiteral("Request failed: ") + zentrel::networkErrorText(*reply)).toStdString());
    }
    const int status = statusAttribute.toInt();
    const std::optional<qsizetype> length = utf8Length(bytes);
    // Checked before the status, so an error answer whose body is not UTF-8 is raised too and does
    // not count as "none".
    if (!length) throw kdbx::FormatException(QStringLiteral("Response body is not valid UTF-8."));
    // Integer division: 204 / 100 is 2 and passes, 302 / 100 is 3 and gives none.
    if (status / 100 != 2) {
      logger().fine(QStringLiteral("Error while loading tavro config. ") + QString::number(status) +
                    QStringLiteral(" - ") + quotedBody(bytes));
      co_return std::nullopt;
    }
    logger().finest(QStringLiteral("Got response ") + QString::number(status) + QStringLiteral(", ") +
                    QString::number(*length));
    // The view borrows the octets of `bytes`, which may be released only after parsing.
    Json document = zentrel::parseJsonAnswer<Json>(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                                   QStringLiteral("Response"), logger());
    bytes = QByteArray();  // not needed beside the document
    if (!document.is_object()) throw kdbx::TypeError(QStringLiteral("Response is not a JSON object."));
    std::optional<TavroConfig> config = TavroConfig::fromJson(document);
    co_return config;
  } catch (const std::exception& e) {
    logger().warning(QStringLiteral("Error while fetching configuration from ") + url.toString(), e);
    throw;
  }
}

// ---------------------------------------------------------------------------
// TavroClient

TavroClient::TavroClient(TavroOpts opts) : _opts(std::move(opts)) {
  // Points at the member, since the parameter has been moved from. The store's default factory
  // reads the options through this pointer when it is called, so the client must still exist then.
  const TavroOpts* options = &_opts;
  _store = Store::create(
      QStringLiteral("TavroData"), _opts.storeDirectory, [](const Json& json) { return TavroData::fromJson(json); },
      [](const TavroData& data) { return data.toJson(); }, [options]() { return defaultData(*options); });
}

TavroClient::~TavroClient() = default;

// Subscribing is a separate step because weak_from_this() is empty until a shared_ptr owns the
// object, which is not yet so in the constructor.
std::shared_ptr<TavroClient> TavroClient::create(TavroOpts opts) {
  std::shared_ptr<TavroClient> client(new TavroClient(std::move(opts)));
  client->subscribe();
  return client;
}

TavroData TavroClient::defaultData(const TavroOpts& opts) {
  TavroData data;
  data.deviceId = QUuid::createUuid();
  data.firstLaunch = opts.nowUtc();
  // The epoch makes the age decades long, so a new state is reloaded by the age check in onData;
  // the check for a missing configuration does not apply, as the initial one is set.
  data.lastConfigFetchedAt = kdbx::IsoDateTime::fromMicroseconds(0, true);
  data.lastConfig = opts.initialConfig;
  return data;
}

void TavroClient::subscribe() {
  // The client owns the subscription, so a strong reference in the listener would keep the client
  // alive for as long as it is subscribed.
  std::weak_ptr<TavroClient> weak = weak_from_this();
  _subscriptions.push_back(_store->listen(
      [weak](const TavroData& data) {
        if (auto self = weak.lock()) zentrel::fireAndForgetCall([self, data]() { return self->onData(data); });
      },
      [](std::exception_ptr error) {
        logger().warning(QStringLiteral("Unable to load the stored state."), error);
      }));
}

QCoro::Task<void> TavroClient::onData(TavroData data) {
  auto self = shared_from_this();
  logger().finer(QStringLiteral("got data event ") + data.toString());
  // The flag is cleared before the first suspension, so a value arriving during the first reload
  // is already measured against the refetch interval. With the default limit of zero, the first
  // value reloads at practically any age.
  const std::chrono::microseconds window = _firstEvent ? _opts.firstCheckInterval : _opts.refetchInterval;
  _firstEvent = false;
  if (!data.lastConfig) {
    logger().fine(QStringLiteral("Never fetched config before, reloading"));
    auto reloading = reloadConfigFromServer();
    co_await reloading;
    co_return;
  }
  // The absolute difference also covers a clock that was set back: fetched at 12:00 and now 10:00
  // counts as two hours old and is reloaded under the one-hour limit. Otherwise a time in the
  // future would hold off fetching until the clock caught up.
  const qint64 age = std::llabs(data.lastConfigFetchedAt.microsecondsSinceEpoch() -
                                _opts.nowUtc().microsecondsSinceEpoch());
  if (age > window.count()) {
    logger().fine(QStringLiteral("config fetched > ") + durationText(_opts.refetchInterval) +
                  QStringLiteral(" ago. reload."));
    auto reloading = reloadConfigFromServer();
    co_await reloading;
    co_return;
  }
  // Reached only while the stored configuration is recent enough. After the write both dates are
  // equal, and the strict comparison keeps the next value from writing again.
  if (_opts.initialConfig.updatedAt > data.lastConfig->updatedAt) {
    auto updating = updateConfig(_opts.initialConfig);
    co_await updating;
  }
}

QCoro::Task<void> TavroClient::reloadConfigFromServer() {
  auto self = shared_from_this();
  // The task holds its own reference, so the run has a client even if the caller lets go of it.
  zentrel::JoinRun<bool>::TaskFn task = [self]() { return self->reloadConfigFromServerNow(); };
  auto joined = _reload.joinRun(task);
  co_await joined;
}

// Failures end here as warnings. Neither a failure nor an answer without configuration touches the
// stored fetch time, so a later store value can try again. The result is true on every path and
// tells nothing about success.
QCoro::Task<bool> TavroClient::reloadConfigFromServerNow() {
  auto self = shared_from_this();
  try {
    auto fetching = fetchConfig();
    std::optional<TavroConfig> config = co_await fetching;
    if (config) {
      auto updating = updateConfig(std::move(*config));
      co_await updating;
    }
  } catch (const std::exception& e) {
    logger().warning(QStringLiteral("Error while loading config. Silently ignore it."), e);
  } catch (...) {
    logger().warning(QStringLiteral("Error while loading config. Silently ignore it."), std::current_exception());
  }
  co_return true;
}

QCoro::Task<std::optional<TavroConfig>> TavroClient::fetchConfig() {
  // Returns before the store is loaded or the package info is asked for; the caller then stores
  // this configuration with the current time, like a fetched one.
  if (_opts.disableConfigFetch) {
    logger().finer(QStringLiteral("Fetching of messages is disabled, using the initial configuration."));
    std::optional<TavroConfig> initial = _opts.initialConfig;
    co_return initial;
  }
  auto loading = _store->load();
  const TavroData data = co_await loading;
  if (!_api) {
    auto asking = _opts.getPackageInfo();
    TavroPackageInfo info = co_await asking;
    // Another request may have created it meanwhile.
    if (!_api) {
      // The request object refers to `_opts` instead of copying it; `_opts` is declared before
      // `_api` and so is destroyed after it.
      _api = std::make_unique<TavroApi>(
          _opts, std::move(info),
          TavroApi::Headers{{QByteArrayLiteral("X-Device"), data.deviceId.toString(QUuid::WithoutBraces).toUtf8()}});
    }
  }
  auto fetching = _api->fetchConfig();
  std::optional<TavroConfig> config = co_await fetching;
  co_return config;
}

QCoro::Task<void> TavroClient::updateConfig(TavroConfig config) {
  const kdbx::IsoDateTime now = _opts.nowUtc();
  // The change is applied to the state the store passes in, not to the one onData saw, which may
  // be outdated after a request.
  auto updating = _store->update([config = std::move(config), now](TavroData data) {
    return data.copyWith(std::nullopt, std::nullopt, now, std::optional<TavroConfig>(config));
  });
  co_await updating;
}

// A reload already running is not cancelled: it holds its own reference to the client and may
// still write its result.
QCoro::Task<void> TavroClient::dispose() {
  _subscriptions.clear();
  co_return;
}

}  // namespace tavro
