/*
 * Converts the stored client state and its dismissal history to and from JSON, printable text and
 * hashes, and derives changed copies. The state reads its fields in turn and leaves history
 * entries and the configuration to their own fromJson, so an error at any level fails the whole
 * read. Of the state's own fields, only the configuration may be missing.
 */
#include "tavro_client/dto/tavro_store.h"

#include <QStringList>

#include "kdbx/kdbx_exceptions.h"

namespace tavro {

using namespace json_support;

TavroHistory TavroHistory::fromJson(const Json& json) {
  constexpr const char* R = "TavroHistory";
  requireObject(json, R);
  TavroHistory h;
  // The JSON keys differ from the member names and must match those in toJson, or saved state can
  // no longer be read.
  h.messageUuid = requireText(json, R, "id");
  h.messageKey = requireText(json, R, "key");
  h.closedAt = optionalDate(json, R, "closedAt");
  h.action = optionalText(json, R, "action");
  return h;
}

Json TavroHistory::toJson() const {
  Json j = Json::object();
  j["id"] = text(messageUuid);
  j["key"] = text(messageKey);
  j["closedAt"] = date(closedAt);
  j["action"] = text(action);
  return j;
}

QString TavroHistory::toString() const {
  return QStringLiteral("TavroHistory(messageUuid: ") + messageUuid + QStringLiteral(", messageKey: ") +
         messageKey + QStringLiteral(", closedAt: ") + textForm(closedAt) + QStringLiteral(", action: ") +
         textForm(action) + QLatin1Char(')');
}

TavroData TavroData::fromJson(const Json& json) {
  constexpr const char* R = "TavroData";
  requireObject(json, R);
  TavroData d;
  const QString id = requireText(json, R, "deviceId");
  d.deviceId = QUuid::fromString(id);
  // QUuid::fromString reports malformed text by returning the null UUID, so isNull() is the
  // failure test. A text that spells the null UUID is refused in the same way.
  if (d.deviceId.isNull()) throw kdbx::FormatException(QStringLiteral("Invalid device id in TavroData"));
  d.firstLaunch = requireDate(json, R, "firstLaunch");
  for (const Json& item : requireArray(json, R, "seen")) d.seen.push_back(TavroHistory::fromJson(item));
  d.lastConfigFetchedAt = requireDate(json, R, "lastConfigFetchedAt");
  // Looked up directly because requireMember would throw: absent and null both leave lastConfig
  // empty. A configuration that is present must be valid in full.
  const auto config = json.find("lastConfig");
  if (config != json.end() && !config->is_null()) d.lastConfig = TavroConfig::fromJson(*config);
  return d;
}

Json TavroData::toJson() const {
  Json j = Json::object();
  // A default-constructed deviceId is written as the null UUID, which fromJson refuses, so set it
  // before saving.
  j["deviceId"] = text(deviceId.toString(QUuid::WithoutBraces));
  j["firstLaunch"] = date(firstLaunch);
  Json seenJson = Json::array();
  for (const auto& h : seen) seenJson.push_back(h.toJson());
  j["seen"] = std::move(seenJson);
  j["lastConfigFetchedAt"] = date(lastConfigFetchedAt);
  j["lastConfig"] = lastConfig ? lastConfig->toJson() : Json(nullptr);
  return j;
}

QString TavroData::toString() const {
  QStringList history;
  for (const auto& h : seen) history << h.toString();
  return QStringLiteral("TavroData(deviceId: ") + deviceId.toString(QUuid::WithoutBraces) +
         QStringLiteral(", firstLaunch: ") + textForm(firstLaunch) + QStringLiteral(", seen: [") +
         history.join(QStringLiteral(", ")) + QStringLiteral("], lastConfigFetchedAt: ") +
         textForm(lastConfigFetchedAt) + QStringLiteral(", lastConfig: ") +
         (lastConfig ? lastConfig->toString() : QStringLiteral("null")) + QLatin1Char(')');
}

TavroData TavroData::copyWith(std::optional<QUuid> newDeviceId, std::optional<QList<TavroHistory>> newSeen,
                              std::optional<kdbx::IsoDateTime> newFetchedAt,
                              std::optional<std::optional<TavroConfig>> newConfig) const {
  TavroData d = *this;
  if (newDeviceId) d.deviceId = *newDeviceId;
  if (newSeen) d.seen = std::move(*newSeen);
  if (newFetchedAt) d.lastConfigFetchedAt = *newFetchedAt;
  // The outer optional says whether to replace, the inner one holds the new value: std::nullopt
  // keeps the configuration, an engaged outer optional around an empty one removes it.
  if (newConfig) d.lastConfig = std::move(*newConfig);
  return d;
}

size_t qHash(const TavroHistory& v, size_t seed) {
  seed = qHashMulti(seed, QStringLiteral("TavroHistory"), v.messageUuid, v.messageKey);
  seed = hashDate(v.closedAt, seed);
  return hashText(v.action, seed);
}

size_t qHash(const TavroData& v, size_t seed) {
  seed = qHashMulti(seed, QStringLiteral("TavroData"), v.deviceId);
  seed = hashDate(v.firstLaunch, seed);
  // The order of the entries affects the hash, as it affects equality.
  for (const auto& h : v.seen) seed = qHash(h, seed);
  seed = hashDate(v.lastConfigFetchedAt, seed);
  // The :: is needed: the qHash overloads in this namespace hide the global one, and an int
  // argument brings in no other namespace.
  return v.lastConfig ? qHash(*v.lastConfig, seed) : ::qHash(0, seed);
}

}  // namespace tavro
