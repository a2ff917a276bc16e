/*
 * Turns screens, timings, events and errors into form-encoded hits and posts them to the
 * configured endpoint. Calls on Analytics pass through Impl::requireGa, which runs them on the
 * AnalyticsClient or, until the asynchronous setUp has created one, keeps a limited number for
 * later. The client merges each hit with its standing parameters and the stored client id, then
 * hands it to an AnalyticsSender, unless hits are disabled, no endpoint is set or the token bucket
 * is empty. Delivery is not awaited, and its failures end in the log. Errors take a separate
 * route: trackError uses a process-wide weak reference to the client and is not deferred.
 */
#include "app/bloc/analytics.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStringList>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "app/utils/uri_encoding.h"
#include "base/async.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("analytics");
  return l;
}

QString s(const char* text) { return QString::fromLatin1(text); }

qint64 wallClockMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Decides whether a "value" parameter may become the numeric value of an event. Doubles, booleans
// and numeric text are not accepted and end up in the label.
bool isIntegerValue(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

bool isTextValue(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// The parameters that travel as numbered dimensions. No result means that the parameter has no
// dimension and belongs in the label.
std::optional<QString> dimensionKey(const QString& parameter) {
  if (parameter == QLatin1String("platform")) return s("cd1");
  if (parameter == QLatin1String("userType")) return s("cd2");
  if (parameter == QLatin1String("device")) return s("cd3");
  if (parameter == QLatin1String("systemBrightness")) return s("cd4");
  return std::nullopt;
}

// An absent value becomes the word "null", both in log lines and in the body of a hit.
QString optionalText(const std::optional<QString>& v) { return v ? *v : s("null"); }

QString paramsText(const AnalyticsHitParams& params) {
  QStringList parts;
  for (const auto& [key, value] : params) parts << key + QStringLiteral(": ") + optionalText(value);
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// Rounds to the nearest whole number, so 392.7 gives "393". Infinity and NaN give "0", because
// llround has no defined result for them; they can arise when a size is divided by a pixel ratio
// of 0.
QString roundedText(double v) {
  if (!std::isfinite(v)) return s("0");
  return QString::number(static_cast<qint64>(std::llround(v)));
}

// Takes the sender and the hit by value, because the coroutine can outlive the call that started
// it. Every exception stops here with a log entry, as nobody waits for the result.
QCoro::Task<void> deliver(std::shared_ptr<AnalyticsSender> sender, AnalyticsHit hit) {
  try {
    co_await sender->send(std::move(hit));
  } catch (const std::exception& e) {
    logger().fine(s("(ga) Sending hit failed."), e);
  } catch (...) {
    logger().fine(s("(ga) Sending hit failed."));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// NetworkAnalyticsSender

NetworkAnalyticsSender::NetworkAnalyticsSender(QNetworkAccessManager* manager) : _manager(manager) {}

NetworkAnalyticsSender::~NetworkAnalyticsSender() = default;

QCoro::Task<void> NetworkAnalyticsSender::send(AnalyticsHit hit) {
  // Without a manager from outside, one is created on the first send and reused from then on. A
  // manager that was passed in stays the property of its owner.
  if (!_manager) {
    _owned = std::make_unique<QNetworkAccessManager>();
    _manager = _owned.get();
  }
  QNetworkRequest request(hit.endpoint);
  request.setRawHeader("User-Agent", hit.userAgent);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  setRedirectRule(request, RedirectRule::sameOrigin);
  prepareRequestWithinLimits(request);
  // The reply is released through deleteLater because this coroutine may be resumed from one of
  // the reply's own signals, where deleting it directly would pull the object away under its
  // caller.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
      _manager->post(request, hit.body), [](QNetworkReply* r) { r->deleteLater(); });
  // The service's answer is not used; it is read within the limits of every
  // answer all the same, and may stall for at most 30 s.
  HttpLimits limits = HttpLimits::current();
  // Only ever shortens the wait: a current limit that is already below 30 s stays as it is.
  limits.stallTimeout = std::min(limits.stallTimeout, std::chrono::milliseconds(30000));
  co_await readReplyWithin(reply.get(), HttpBodyKind::answer, nullptr, limits);
  if (reply->error() != QNetworkReply::NoError) {
    throw std::runtime_error(networkErrorText(*reply).toStdString());
  }
}

// ---------------------------------------------------------------------------
// Building blocks

void setAnalyticsParam(AnalyticsHitParams& params, const QString& key, std::optional<QString> value) {
  // Replaces an existing value in place, so a key occurs once and keeps its position; a new key
  // goes to the end.
  for (auto& entry : params) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  params.emplace_back(key, std::move(value));
}

QByteArray buildAnalyticsBody(const AnalyticsHitParams& params) {
  QString body;
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) body += QLatin1Char('&');
    first = false;
    // Values are encoded but keys are written as they are, so keys must not contain characters
    // with a meaning in a form body. The pairs ec = "track" and cd2 without a value give
    // "ec=track&cd2=null".
    body += key + QLatin1Char('=') + encodeUriComponent(optionalText(value));
  }
  return body.toUtf8();
}

QString analyticsExceptionDescription(const QString& description) {
  QString text = description;
  // Everything from the first file URL on is cut off, which keeps local paths and whatever follows
  // them out of the hit.
  const auto fileAt = text.indexOf(QLatin1String("file:/"));
  if (fileAt >= 0) text.truncate(fileAt);
  // The pair goes first; replaced one by one, a Windows line end would leave two separators.
  text.replace(QLatin1String("\r\n"), QLatin1String("; "));
  text.replace(QLatin1Char('\n'), QLatin1String("; "));
  text.replace(QLatin1Char('\r'), QLatin1String("; "));
  // Counted in UTF-16 code units. When the 1,000th unit is the first half of a pair, the text is
  // cut to 999.
  constexpr qsizetype kMax = 1000;
  if (text.size() > kMax) {
    // Never split a surrogate pair.
    text.truncate(text.at(kMax - 1).isHighSurrogate() ? kMax - 1 : kMax);
  }
  return text;
}

// Drops the encoding and normalizes the rest: "en_US.UTF-8" becomes "en-us".
QString analyticsLocale(const QString& localeName) {
  QString locale = localeName.section(QLatin1Char('.'), 0, 0);
  locale.replace(QLatin1Char('_'), QLatin1Char('-'));
  return locale.toLower();
}

// Composes a browser-like text from the platform, the locale and, on mobile systems, the device
// data. A missing system version leaves its place empty, and a missing or empty Android model
// becomes "Mobile".
QString analyticsUserAgent(const AnalyticsDeviceInfo& device) {
  const QString locale = analyticsLocale(ZentrelPlatform::localeName());
  const QString version = device.systemVersion.value_or(QString());
  if (ZentrelPlatform::isAndroid()) {
    const QString model = device.model && !device.model->isEmpty() ? *device.model : s("Mobile");
    return s("Mozilla/5.0 (Linux; Android ") + version + s("; ") + model + s("; ") + locale +
           s(") AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/30.0.0.0 Mobile Safari/537.36");
  }
  if (ZentrelPlatform::isIOS()) {
    return s("Mozilla/5.0 (iPhone; CPU iPhone OS ") + version + s(" like Mac OS X; ") + locale +
           s(") AppleWebKit/602.1.50 (KHTML, like Gecko) CriOS/56.0.2924.75 Mobile/14E5239e Safari/602.1");
  }
  if (ZentrelPlatform::isMacOS()) return s("Mozilla/5.0 (Macintosh; Intel Mac OS X; Macintosh; ") + locale + s(")");
  if (ZentrelPlatform::isWindows()) return s("Mozilla/5.0 (Windows; Windows; Windows; ") + locale + s(")");
  if (ZentrelPlatform::isLinux()) return s("Mozilla/5.0 (Linux; Linux; Linux; ") + locale + s(")");
  // The runtime is Qt; its version text may carry the name in front.
  QString runtimeVersion = ZentrelPlatform::version();
  if (runtimeVersion.startsWith(QLatin1String("Qt "))) runtimeVersion = runtimeVersion.mid(3);
  // Keeps the part before the first blank, so "Qt 6.5.3 (extra)" ends up as "6.5.3".
  runtimeVersion = runtimeVersion.section(QLatin1Char(' '), 0, 0);
  const QString os = ZentrelPlatform::operatingSystem();
  return s("Qt/") + runtimeVersion + s(" (") + os + s("; ") + os + s("; ") + os + s("; ") + locale + s(")");
}

// Sorts the parameters of an event into the fields of a hit. An event "open" with value = 3,
// platform = "linux" and count = 5 gives category "track", action "open", value 3, dimension cd1 =
// "linux" and label "count=5". A reserved name with the wrong type is not lost: value = "x" goes
// into the label as "value=x".
AnalyticsEventHit analyticsEventToHit(const QString& name, const AnalyticsParams& params) {
  AnalyticsEventHit hit;
  hit.category = s("track");
  hit.action = name;
  QStringList labelParts;
  for (const auto& [key, value] : params) {
    if (key == QLatin1String("value") && isIntegerValue(value)) {
      hit.value = value.toLongLong();
    } else if (key == QLatin1String("category") && isTextValue(value)) {
      hit.category = value.toString();
    } else if (key == QLatin1String("action") && isTextValue(value)) {
      hit.action = value.toString();
    } else if (const auto dimension = dimensionKey(key)) {
      std::optional<QString> text;
      // A null value still sets the dimension, but without text; AnalyticsClient::sendEvent then
      // sends it as an empty string.
      if (value.isValid() && !value.isNull()) text = analyticsValueText(value);
      setAnalyticsParam(hit.dimensions, *dimension, text);
    } else {
      labelParts << key + QLatin1Char('=') + analyticsValueText(value);
    }
  }
  // Gives the same set of parameters the same label, whatever order they arrived in.
  std::sort(labelParts.begin(), labelParts.end());  // ordinal, code unit by code unit
  hit.label = labelParts.join(QLatin1Char(','));
  return hit;
}

// Takes one token per hit and refills one per full second up to kMaxTokens. With the last refill
// at 10,000 and the time now 12,700, two tokens are added and the refill time moves to 12,000, so
// the remaining 700 ms count towards the next one. If the clock is set back, the elapsed time is
// negative and nothing is refilled until the clock has passed the old refill time.
bool AnalyticsTokenBucket::tryTake(qint64 nowMs) {
  const qint64 elapsed = nowMs - _refillTimeMs;
  if (elapsed > 1000) {
    const qint64 seconds = elapsed / 1000;
    _tokens = static_cast<int>(std::min<qint64>(kMaxTokens, _tokens + seconds));
    _refillTimeMs += seconds * 1000;
  }
  if (_tokens <= 0) return false;
  --_tokens;
  return true;
}

// ---------------------------------------------------------------------------
// AnalyticsClient

struct AnalyticsClient::State {
  // Holds the whole state file, so keys that this code does not know survive a rewrite, in their
  // order.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

AnalyticsClient::AnalyticsClient(const QString& appName, const QString& appVersion,
                                 const QString& stateDirectory, const QString& userAgent,
                                 AnalyticsClientOptions options)
    : _options(std::move(options)),
      _userAgent(userAgent),
      _state(std::make_unique<State>()),
      _bucket((_options.clock ? _options.clock : wallClockMs)()) {
  // send() calls the clock without checking it, so the fallback has to be in place from here on.
  if (!_options.clock) _options.clock = wallClockMs;
  QString fileName = appName;
  fileName.replace(QLatin1Char(' '), QLatin1Char('_'));
  // An application called "My App" gets the file ".My_App".
  _stateFilePath = QDir(stateDirectory).filePath(QLatin1Char('.') + fileName);

  QFile file(_stateFilePath);
  // The client id is the user's: only the user may read it.
  const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  // A new file is created empty, just to set its permissions. An empty file does not parse, so
  // until the first write a later start finds no state in it.
  if (!file.exists()) {
    if (file.open(QIODevice::WriteOnly, ownerOnly)) file.close();
  } else if (file.open(QIODevice::ReadOnly)) {
    if (file.permissions() != ownerOnly) file.setPermissions(ownerOnly);
    const QByteArray bytes = file.readAll();
    // Nesting is checked before the parser sees the bytes, and the last argument of parse turns
    // its exceptions off. Content that is too deep, broken or not an object leaves the state an
    // empty object, which means enabled and without a client id.
    if (!jsonTooDeepAt(bytes)) {
      auto parsed = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) _state->json = std::move(parsed);
    }
  }

  setStandingParameter(s("an"), appName);
  setStandingParameter(s("av"), appVersion);
  setStandingParameter(s("ul"), analyticsLocale(ZentrelPlatform::localeName()));
}

// Defined here because destroying the state needs the complete State type, which only this source
// file has.
AnalyticsClient::~AnalyticsClient() = default;

// Passing no value does not remove the parameter: it stays in the list and is sent as "null".
void AnalyticsClient::setStandingParameter(const QString& key, std::optional<QString> value) {
  setAnalyticsParam(_standing, key, std::move(value));
}

// Returns the stored id or creates one on first use and saves it at once. If the file cannot be
// written, the id still holds for this run, but the next start will create a different one.
QString AnalyticsClient::clientId() {
  const auto it = _state->json.find("clientId");
  if (it != _state->json.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return QString::fromStdString(it->get<std::string>());
  }
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  _state->json["clientId"] = id.toStdString();
  writeState();
  return id;
}

// Enabled by default: only a boolean false in the state file switches hits off. A missing key or a
// value of another type does not.
bool AnalyticsClient::enabled() const {
  const auto it = _state->json.find("enabled");
  return !(it != _state->json.end() && it->is_boolean() && !it->get<bool>());
}

void AnalyticsClient::writeState() {
  const std::string text =
      _state->json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The text goes to a temporary file that replaces the old one on commit, so a failed write
  // leaves the previous state intact. The permissions are set before any content is written.
  QSaveFile file(_stateFilePath);
  const bool written = file.open(QIODevice::WriteOnly) &&
                       file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                       file.write(text.data(), static_cast<qint64>(text.size())) >= 0 && file.commit();
  if (!written) {
    logger().fine(s("Unable to write analytics state file ") + _stateFilePath);
  }
}

QByteArray AnalyticsClient::hitBody(const QString& type, const AnalyticsHitParams& params) {
  // Later settings win. Standing parameters replace those of the hit, so the standing cd1 set
  // during setup overrides an event's own platform dimension, and the protocol fields at the end
  // can be overridden by neither.
  AnalyticsHitParams all = params;
  for (const auto& [key, value] : _standing) setAnalyticsParam(all, key, value);
  setAnalyticsParam(all, s("v"), s("1"));
  setAnalyticsParam(all, s("tid"), _options.propertyId);
  setAnalyticsParam(all, s("cid"), clientId());
  setAnalyticsParam(all, s("t"), type);
  return buildAnalyticsBody(all);
}

void AnalyticsClient::send(const QString& type, const AnalyticsHitParams& params) {
  if (_options.endpoint.isEmpty() || !_options.sender) return;  // no endpoint: nothing leaves
  if (!enabled()) return;
  // Checked last, so that a hit stopped by the earlier conditions uses up no token. A hit without
  // a token is dropped and not tried again.
  if (!_bucket.tryTake(_options.clock())) return;
  AnalyticsHit hit{QUrl(_options.endpoint), hitBody(type, params), _userAgent.toUtf8()};
  fireAndForget(deliver(_options.sender, std::move(hit)));
}

void AnalyticsClient::sendScreenView(const QString& screenName) {
  send(s("screenview"), {{s("cd"), screenName}});
}

void AnalyticsClient::sendTiming(const QString& variable, qint64 timeMs, const QString& category,
                                 const QString& label) {
  send(s("timing"), {{s("utv"), variable},
                     {s("utt"), QString::number(timeMs)},
                     {s("utl"), label},
                     {s("utc"), category}});
}

// Leaves the label and value out of the hit when they are absent, whereas the other hit types
// always send their full set of fields.
void AnalyticsClient::sendEvent(const QString& category, const QString& action,
                                const std::optional<QString>& label, std::optional<qint64> value,
                                const AnalyticsHitParams& dimensions) {
  AnalyticsHitParams params{{s("ec"), category}, {s("ea"), action}};
  if (label) params.emplace_back(s("el"), *label);
  if (value) params.emplace_back(s("ev"), QString::number(*value));
  // An absent dimension is sent as empty text, because a parameter without a value would reach the
  // body as the word "null".
  for (const auto& [key, dimValue] : dimensions) setAnalyticsParam(params, key, dimValue.value_or(QString()));
  send(s("event"), params);
}

void AnalyticsClient::sendException(const QString& description, bool fatal) {
  AnalyticsHitParams params{{s("exd"), analyticsExceptionDescription(description)}};
  // The flag is sent only for fatal errors; its absence stands for the other case.
  if (fatal) params.emplace_back(s("exf"), s("1"));
  send(s("exception"), params);
}

// ---------------------------------------------------------------------------
// Analytics

namespace {
// The client of the Analytics object set up last in this process. The reference is weak, so it
// does not keep that client alive.
std::weak_ptr<AnalyticsClient>& errorGa() {
  static std::weak_ptr<AnalyticsClient> client;
  return client;
}
}  // namespace

// Shared between Analytics and the running setUp, so a setup that is still waiting keeps valid
// data after the Analytics object has been destroyed.
struct Analytics::Impl {
  using Action = std::function<void(AnalyticsClient&)>;

  Impl(std::shared_ptr<const EnvAppBase> e, AnalyticsSettings s)
      : env(std::move(e)), settings(std::move(s)), events(settings.deviceInfo) {}

  std::shared_ptr<const EnvAppBase> env;
  AnalyticsSettings settings;
  AnalyticsEvents events;
  // Empty until setUp has finished its last wait; whether it is set decides if calls run at once
  // or are deferred.
  std::shared_ptr<AnalyticsClient> client;
  std::vector<Action> deferred;
  bool lastDeferredIsSizes = false;
  std::size_t droppedActions = 0;
  QString logLabel;
  bool disposed = false;

  // Runs the action now if there is a client, otherwise keeps it for setUp. Consecutive size
  // updates share one entry: sizes, sizes, event, sizes leaves three, because the event in between
  // starts a new one and so preserves the order.
  void requireGa(Action action, bool isSizes = false) {
    if (client) {
      action(*client);
      return;
    }
    if (isSizes && lastDeferredIsSizes && !deferred.empty()) {
      deferred.back() = std::move(action);  // only the latest sizes matter
      return;
    }
    // The oldest calls are kept and newer ones are dropped and counted, with a warning for the
    // first only. Replacing a size update needs no new entry and therefore still works when the
    // list is full.
    if (deferred.size() >= kMaxDeferredActions) {
      if (droppedActions++ == 0) {
        logger().warning(s("Analytics not ready; dropping calls beyond the first %1.").arg(kMaxDeferredActions));
      }
      return;
    }
    deferred.push_back(std::move(action));
    lastDeferredIsSizes = isSizes;
  }

  void sendEvent(const QString& category, const QString& action, const std::optional<QString>& label,
                 const AnalyticsHitParams& dimensions, std::optional<qint64> value) {
    // Capturing the plain pointer is enough, since the action either runs at once or is stored in
    // this same object. A shared pointer stored there would keep the object alive through itself.
    requireGa([this, category, action, label, dimensions, value](AnalyticsClient& ga) {
      ga.sendEvent(category, action, label, value, dimensions);
      logger().finer(logLabel + s(" event(") + category + s(", ") + action + s(", ") + optionalText(label) +
                     s(", ") + (value ? QString::number(*value) : s("null")) + s(") - parameters: ") +
                     paramsText(dimensions));
    });
  }

  static QCoro::Task<void> setUp(std::shared_ptr<Impl> self);
};

// Gathers the application and device data, creates the client and then carries out what was
// deferred. It can be suspended at each co_await, and Analytics may be destroyed meanwhile, so the
// disposed flag is checked before the work goes on.
QCoro::Task<void> Analytics::Impl::setUp(std::shared_ptr<Impl> self) {
  if (ZentrelPlatform::isAndroid() && self->settings.isTestLab) {
    const bool testLab = co_await self->settings.isTestLab();
    // Leaves the client unset for good: isReady() stays false, and later calls are deferred until
    // the limit is reached and then dropped.
    if (testLab) {
      logger().info(s("running in firebase test lab. not initializing analytics."));
      co_return;
    }
    if (self->disposed) co_return;
  }
  const AppInfo appInfo = co_await self->env->getAppInfo();
  if (self->disposed) co_return;
  const AnalyticsDeviceInfo device = co_await self->settings.deviceInfo();
  if (self->disposed) co_return;
  const QString userAgent = analyticsUserAgent(device);
  logger().fine(s("Got AppInfo: ") + appInfo.appName() + s(", ") + QString::number(appInfo.buildNumber()) +
                s(", ") + appInfo.packageName() + s(", userAgent: ") + userAgent);

  self->logLabel = s("(ga)");
  const QString directory = co_await self->settings.appDataDirectory();
  if (self->disposed) co_return;
  AnalyticsClientOptions options{self->settings.endpoint, self->settings.propertyId, self->settings.sender,
                                 self->settings.clock};
  auto client = std::make_shared<AnalyticsClient>(appInfo.appName(), appInfo.versionLabel(), directory,
                                                  userAgent, std::move(options));
  self->client = client;
  // Set before the deferred actions run, so that their hits carry these parameters too.
  client->setStandingParameter(s("ua"), userAgent);
  client->setStandingParameter(s("cd1"), ZentrelPlatform::operatingSystem());
  client->setStandingParameter(s("aid"), appInfo.packageName());
  errorGa() = client;

  // The list is moved out first, so the member is empty again and the loop below works on its own
  // copy. The client is already set, so a call made from within an action runs directly and does
  // not touch the list.
  auto deferred = std::move(self->deferred);
  self->deferred = {};
  self->lastDeferredIsSizes = false;
  if (self->droppedActions > 0) {
    logger().info(s("Carrying out %1 deferred analytics calls; %2 were dropped.")
                      .arg(deferred.size())
                      .arg(self->droppedActions));
  }
  for (auto& action : deferred) action(*client);

  // Asking for the client id here also creates and saves it if there is none yet, whatever the log
  // level.
  logger().finest(self->logLabel + s(" Registering analytics tracker. ") + client->clientId());
  // The tracker is held by the events object, which is itself part of Impl, so it captures a plain
  // pointer to avoid a cycle of ownership.
  Impl* impl = self.get();
  self->events.registerTracker([impl](const QString& name, const AnalyticsParams& params) {
    const AnalyticsEventHit hit = analyticsEventToHit(name, params);
    impl->sendEvent(hit.category, hit.action, hit.label, hit.dimensions, hit.value);
  });
}

Analytics::Analytics(std::shared_ptr<const EnvAppBase> env, AnalyticsSettings settings) {
  // Each setting that was not supplied gets its default here, because setUp calls them without
  // checking; only isTestLab may stay empty.
  if (!settings.sender) settings.sender = std::make_shared<NetworkAnalyticsSender>();
  if (!settings.deviceInfo) settings.deviceInfo = defaultAnalyticsDeviceInfoProvider();
  if (!settings.appDataDirectory) {
    settings.appDataDirectory = []() { return PathUtils::instance().getAppDataDirectory(); };
  }
  if (!settings.clock) settings.clock = wallClockMs;
  _impl = std::make_shared<Impl>(std::move(env), std::move(settings));
  fireAndForget(Impl::setUp(_impl));
}

Analytics::~Analytics() {
  // Tells a setUp that is still waiting to stop before it creates a client.
  _impl->disposed = true;
  // The global reference is cleared only if it still points to this object's client; a newer
  // Analytics may have put its own there.
  if (_impl->client && errorGa().lock() == _impl->client) errorGa().reset();
}

AnalyticsEvents& Analytics::events() { return _impl->events; }

void Analytics::trackScreen(const QString& screenName) {
  Impl* impl = _impl.get();
  impl->requireGa([impl, screenName](AnalyticsClient& ga) {
    ga.sendScreenView(screenName);
    logger().finer(impl->logLabel + s(" screen(") + screenName + s(")"));
  });
}

void Analytics::trackTiming(const QString& variable, qint64 timeMs, const QString& category,
                            const QString& label) {
  Impl* impl = _impl.get();
  impl->requireGa([impl, variable, timeMs, category, label](AnalyticsClient& ga) {
    ga.sendTiming(variable, timeMs, category, label);
    logger().finest(impl->logLabel + s(" timing(") + variable + s(", ") + QString::number(timeMs) +
                    s(", category: ") + category + s(", label: ") + label + s(")"));
  });
}

void Analytics::trackGenericEvent(const QString& category, const QString& action,
                                  const std::optional<QString>& label) {
  _impl->sendEvent(category, action, label, {}, std::nullopt);
}

// The first text is the logical size and the second the physical size divided by the pixel ratio:
// 2880 by 1800 pixels at a ratio of 2 give "1440x900". Both become standing parameters, so they
// accompany later hits and no hit is sent for the change itself.
void Analytics::updateSizes(double pixelRatio, double physicalHeight, double physicalWidth,
                            double logicalHeight, double logicalWidth) {
  const QString vp = roundedText(logicalWidth) + QLatin1Char('x') + roundedText(logicalHeight);
  const QString sr = roundedText(physicalWidth / pixelRatio) + QLatin1Char('x') +
                     roundedText(physicalHeight / pixelRatio);
  _impl->requireGa(
      [vp, sr](AnalyticsClient& ga) {
        ga.setStandingParameter(s("vp"), vp);
        ga.setStandingParameter(s("sr"), sr);
      },
      true);
}

// Without a client, before setup is done or after its owner is gone, the error is dropped and not
// kept for later.
void Analytics::trackError(const QString& description, bool fatal) {
  if (const auto client = errorGa().lock()) client->sendException(description, fatal);
}

bool Analytics::isReady() const { return static_cast<bool>(_impl->client); }

std::shared_ptr<AnalyticsClient> Analytics::client() const { return _impl->client; }

// Falls back to 0 once setUp has carried out the deferred calls, while the count of dropped ones
// below is kept.
std::size_t Analytics::deferredActionCount() const { return _impl->deferred.size(); }

std::size_t Analytics::droppedActionCount() const { return _impl->droppedActions; }

}  // namespace zentrel
