/*
 * Carries typed autofill requests over a method channel and turns the loosely typed answers back
 * into C++ values. A request puts its arguments, if it has some, into a JSON map and awaits the
 * channel; where the answer is used, it goes through a checking helper or a fromJson(), so a wrong
 * shape ends in an exception instead of a default value. A null answer is judged method by method.
 * The bridge keeps no state besides the shared channel.
 */
#include "plugins/autofill/autofill_bridge.h"

#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("autofill");
  return logger;
}

// Hands back the reference it was given, so the check copies nothing. The error text names the
// JSON type found, not the value.
const ChannelValue& requireMap(const ChannelValue& json, const char* what) {
  if (!json.is_object()) {
    throw PluginTypeError(QStringLiteral("Expected a map for %1, got %2")
                              .arg(QLatin1String(what), QString::fromLatin1(json.type_name())));
  }
  return json;
}

// A missing key and a value that is not a list give the same error. The result points into json,
// which must outlive its use, as it does in the loops of AutofillMetadata::fromJson().
const ChannelValue& requireList(const ChannelValue& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_array()) {
    throw PluginTypeError(QStringLiteral("Expected a list for %1").arg(QLatin1String(key)));
  }
  return *it;
}

}  // namespace

QString toString(AutofillBridgeStatus status) {
  switch (status) {
    case AutofillBridgeStatus::unsupported: return QStringLiteral("AutofillBridgeStatus.unsupported");
    case AutofillBridgeStatus::disabled: return QStringLiteral("AutofillBridgeStatus.disabled");
    case AutofillBridgeStatus::enabled: return QStringLiteral("AutofillBridgeStatus.enabled");
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return QStringLiteral("AutofillBridgeStatus.unsupported");
}

ChannelValue AutofillPreferences::toJson() const { return channelMap({{"enableDebug", enableDebug}}); }

AutofillPreferences AutofillPreferences::fromJson(const ChannelValue& json) {
  requireMap(json, "preferences");
  const auto it = json.find("enableDebug");
  // A missing key is passed on as a null value, so channelBool() sees it like an explicit null;
  // the false in the struct is no fallback here.
  return AutofillPreferences{channelBool(it == json.end() ? ChannelValue() : *it, "enableDebug")};
}

ChannelValue AutofillWebDomain::toJson() const {
  return channelMap({{"scheme", channelOptionalText(scheme)}, {"domain", toChannelText(domain)}});
}

AutofillWebDomain AutofillWebDomain::fromJson(const ChannelValue& json) {
  requireMap(json, "webDomain");
  return AutofillWebDomain{optionalMapString(json, "scheme"), requiredMapString(json, "domain")};
}

QString AutofillWebDomain::toString() const { return channelValueToString(toJson()); }

ChannelValue AutofillMetadata::toJson() const {
  // Starting from an explicit array keeps an empty list a list, which requireList() demands when
  // the value is read back.
  ChannelValue names = ChannelValue::array();
  for (const QString& n : packageNames) names.push_back(toChannelText(n));
  ChannelValue domains = ChannelValue::array();
  for (const auto& d : webDomains) domains.push_back(d.toJson());
  return channelMap({{"packageNames", names}, {"webDomains", domains}});
}

AutofillMetadata AutofillMetadata::fromJson(const ChannelValue& json) {
  requireMap(json, "metadata");
  AutofillMetadata metadata;
  for (const auto& name : requireList(json, "packageNames")) {
    const QString text = channelString(name, "packageNames");
    // The first occurrence fixes the position: a, b, a becomes a, b. contains() scans the list, so
    // this suits short lists.
    if (!metadata.packageNames.contains(text)) metadata.packageNames << text;
  }
  for (const auto& domain : requireList(json, "webDomains")) {
    metadata.webDomains.push_back(AutofillWebDomain::fromJson(domain));
  }
  return metadata;
}

QString AutofillMetadata::toString() const { return channelValueToString(toJson()); }

AutofillBridge::AutofillBridge(std::shared_ptr<MethodChannel> channel) : _channel(std::move(channel)) {}

AutofillBridge& AutofillBridge::instance() {
  static AutofillBridge bridge(std::make_shared<UnavailableMethodChannel>(QLatin1String(kAutofillChannelName)));
  return bridge;
}

// Off Android this ends before the channel is touched. On Android null gives unsupported, true
// gives enabled and false gives disabled.
QCoro::Task<AutofillBridgeStatus> AutofillBridge::status() {
  if (!ZentrelPlatform::isAndroid()) co_return AutofillBridgeStatus::unsupported;
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("hasEnabledAutofillServices"));
  if (answer.is_null()) co_return AutofillBridgeStatus::unsupported;
  co_return channelBool(answer, "hasEnabledAutofillServices") ? AutofillBridgeStatus::enabled
                                                               : AutofillBridgeStatus::disabled;
}

QCoro::Task<bool> AutofillBridge::requestSetAutofillService() {
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("requestSetAutofillService"));
  co_return channelBool(answer, "requestSetAutofillService");
}

QCoro::Task<void> AutofillBridge::disableAutofillServices() {
  co_await _channel->invokeMethod(QStringLiteral("disableAutofillServices"));
}

QCoro::Task<AutofillPreferences> AutofillBridge::getPreferences() {
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("getPreferences"));
  // Without an answer there are no preferences to report, so null is an error here, unlike in
  // status() and getAutofillMetadata().
  if (answer.is_null()) throw PluginStateError(QStringLiteral("Got null response from `getPreferences`."));
  log().fine(QStringLiteral("Got preferences ") + channelValueToString(answer));
  co_return AutofillPreferences::fromJson(answer);
}

QCoro::Task<void> AutofillBridge::setPreferences(AutofillPreferences preferences) {
  const ChannelValue json = preferences.toJson();
  log().fine(QStringLiteral("set prefs to ") + channelValueToString(json));
  ChannelValue args = ChannelValue::object();
  args["preferences"] = json;
  co_await _channel->invokeMethod(QStringLiteral("setPreferences"), std::move(args));
}

QCoro::Task<std::optional<AutofillMetadata>> AutofillBridge::getAutofillMetadata() {
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("getAutofillMetadata"));
  log().fine(QStringLiteral("Got result for getAutofillMetadata ") + channelValueToString(answer) +
             QStringLiteral(" (") + QString::fromLatin1(answer.type_name()) + QLatin1Char(')'));
  // Null means that there is no metadata; it has to be caught before fromJson(), which throws for
  // everything but a map.
  if (answer.is_null()) co_return std::nullopt;
  co_return AutofillMetadata::fromJson(answer);
}

QCoro::Task<bool> AutofillBridge::resultWithDataset(std::optional<QString> label, std::optional<QString> username,
                                                    std::optional<QString> password) {
  ChannelValue args = ChannelValue::object();
  // An absent value is still sent, as null under its key. Unlike setPreferences(), this method
  // logs none of its arguments, the password among them.
  args["label"] = channelOptionalText(label);
  args["username"] = channelOptionalText(username);
  args["password"] = channelOptionalText(password);
  const ChannelValue answer = co_await _channel->invokeMethod(QStringLiteral("resultWithDataset"), std::move(args));
  co_return channelBool(answer, "resultWithDataset");
}

}  // namespace zentrel
