/*
 * Converts the message configuration between JSON and structs, and gives the structs a printable
 * form and hashes. Parsing runs from the outside in: the configuration reads its messages and each
 * message reads its actions. The first bad field throws and ends the whole parse, so callers do
 * not get a partly filled record. Writing follows the same nesting with the same keys.
 */
#include "tavro_client/dto/tavro_dto.h"

#include <QStringList>

namespace tavro {

using namespace json_support;

namespace {

// Two items give [a, b] and an empty list gives [].
template <typename T>
QString listForm(const QList<T>& items) {
  QStringList parts;
  for (const auto& item : items) parts << item.toString();
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// T needs a static fromJson. An empty array gives an empty list, while one bad item fails the
// whole list.
template <typename T>
QList<T> readList(const Json& object, const char* record, const char* key) {
  QList<T> out;
  for (const Json& item : requireArray(object, record, key)) out.push_back(T::fromJson(item));
  return out;
}

template <typename T>
Json writeList(const QList<T>& items) {
  // A default-constructed Json is null, which readList would refuse; starting from an array writes
  // an empty list as [].
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

}  // namespace

TavroMessageAction TavroMessageAction::fromJson(const Json& json) {
  // Names the record in error messages, so a missing label is reported as
  // TavroMessageAction.label.
  constexpr const char* R = "TavroMessageAction";
  requireObject(json, R);
  TavroMessageAction a;
  a.key = requireText(json, R, "key");
  a.label = requireText(json, R, "label");
  a.url = optionalText(json, R, "url");
  a.expression = optionalText(json, R, "expression");
  return a;
}

Json TavroMessageAction::toJson() const {
  // Json keeps insertion order, so the order of these assignments is the order of the keys in the
  // output.
  Json j = Json::object();
  j["key"] = text(key);
  j["label"] = text(label);
  j["url"] = text(url);
  j["expression"] = text(expression);
  return j;
}

QString TavroMessageAction::toString() const {
  return QStringLiteral("TavroMessageAction(key: ") + key + QStringLiteral(", label: ") + label +
         QStringLiteral(", url: ") + textForm(url) + QStringLiteral(", expression: ") + textForm(expression) +
         QLatin1Char(')');
}

TavroMessage TavroMessage::fromJson(const Json& json) {
  constexpr const char* R = "TavroMessage";
  requireObject(json, R);
  TavroMessage m;
  m.uuid = requireText(json, R, "uuid");
  m.body = requireText(json, R, "body");
  m.key = requireText(json, R, "key");
  // Either date may be absent on its own.
  m.dateStart = optionalDate(json, R, "dateStart");
  m.dateEnd = optionalDate(json, R, "dateEnd");
  m.expression = optionalText(json, R, "expression");
  // The key is required even for a message without buttons: [] is accepted, a missing or null
  // value is not.
  m.actions = readList<TavroMessageAction>(json, R, "actions");
  return m;
}

Json TavroMessage::toJson() const {
  Json j = Json::object();
  j["uuid"] = text(uuid);
  j["body"] = text(body);
  j["key"] = text(key);
  j["dateStart"] = date(dateStart);
  j["dateEnd"] = date(dateEnd);
  j["expression"] = text(expression);
  j["actions"] = writeList(actions);
  return j;
}

QString TavroMessage::toString() const {
  return QStringLiteral("TavroMessage(uuid: ") + uuid + QStringLiteral(", body: ") + body +
         QStringLiteral(", key: ") + key + QStringLiteral(", dateStart: ") + textForm(dateStart) +
         QStringLiteral(", dateEnd: ") + textForm(dateEnd) + QStringLiteral(", expression: ") +
         textForm(expression) + QStringLiteral(", actions: ") + listForm(actions) + QLatin1Char(')');
}

TavroConfig TavroConfig::fromJson(const Json& json) {
  constexpr const char* R = "TavroConfig";
  requireObject(json, R);
  TavroConfig c;
  c.updatedAt = requireDate(json, R, "updatedAt");
  // An error inside a message names the inner record, such as TavroMessage.uuid, and not its
  // position in the list.
  c.messages = readList<TavroMessage>(json, R, "messages");
  return c;
}

Json TavroConfig::toJson() const {
  Json j = Json::object();
  j["updatedAt"] = date(updatedAt);
  j["messages"] = writeList(messages);
  return j;
}

QString TavroConfig::toString() const {
  return QStringLiteral("TavroConfig(updatedAt: ") + textForm(updatedAt) + QStringLiteral(", messages: ") +
         listForm(messages) + QLatin1Char(')');
}

// Each step takes the previous result as its seed. Hash only fields that operator== compares, or
// equal values could get different hashes.
size_t qHash(const TavroMessageAction& v, size_t seed) {
  seed = qHashMulti(seed, QStringLiteral("TavroMessageAction"), v.key, v.label);
  seed = hashText(v.url, seed);
  return hashText(v.expression, seed);
}

size_t qHash(const TavroMessage& v, size_t seed) {
  seed = qHashMulti(seed, QStringLiteral("TavroMessage"), v.uuid, v.body, v.key);
  seed = hashDate(v.dateStart, seed);
  seed = hashDate(v.dateEnd, seed);
  seed = hashText(v.expression, seed);
  // Chaining through the seed makes the order of the actions count, as it does for equality. An
  // empty list leaves the seed unchanged.
  for (const auto& a : v.actions) seed = qHash(a, seed);
  return seed;
}

size_t qHash(const TavroConfig& v, size_t seed) {
  seed = hashDate(v.updatedAt, ::qHash(QStringLiteral("TavroConfig"), seed));
  for (const auto& m : v.messages) seed = qHash(m, seed);
  return seed;
}

}  // namespace tavro
