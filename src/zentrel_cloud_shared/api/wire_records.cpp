/*
 * Converts the mailbox service's records between JSON and typed structs, and JSON values to text
 * for display and for the wire. Each fromJson wraps its object in a Reader, which checks a value's
 * type before it is copied and names record and key in type errors. The first refused value
 * throws, so a caller gets no half-filled record. Each toJson builds an ordered object whose keys
 * keep the order of assignment, and each toString renders that object through jsonToText.
 */
#include "zentrel_cloud_shared/api/wire_records.h"

#include <limits>

#include <QStringList>

#include "kdbx/kdbx_exceptions.h"

namespace zentrel_cloud {
namespace {

// The position is the enumerator's value in both status enumerations: index 0 is created, 1 is
// confirmed. Reordering this list or either enumeration alone would change what is read and
// written.
const QStringList kStatusTexts = {QStringLiteral("created"), QStringLiteral("confirmed")};

// Names the type in the words of the error texts. Signed and unsigned integers share one name,
// since the parser's choice between them says nothing to the reader of a message.
QString typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::string: return QStringLiteral("text");
    case Json::value_t::boolean: return QStringLiteral("boolean");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("integer");
    case Json::value_t::number_float: return QStringLiteral("number");
    case Json::value_t::object: return QStringLiteral("object");
    case Json::value_t::array: return QStringLiteral("array");
    default: return QStringLiteral("binary");
  }
}

QString fromStd(const std::string& s) { return QString::fromStdString(s); }
Json text(const QString& s) { return Json(s.toStdString()); }
// An absent value becomes an explicit null, so the key still appears in the written record.
Json optionalText(const std::optional<QString>& s) { return s ? text(*s) : Json(nullptr); }
Json optionalBool(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }
Json time(const IsoDateTime& t) { return text(t.toIsoString()); }

// Reads the listed keys of one record; names the record and key in errors.
class Reader {
 public:
  // Keeps a reference to the JSON, not a copy: the value must outlive the Reader. The object check
  // comes first because the lookups by key rely on it.
  Reader(const Json& json, const char* record) : _json(json), _record(QString::fromLatin1(record)) {
    if (!json.is_object()) {
      throw kdbx::TypeError(QStringLiteral("%1: expected object, got %2").arg(_record, typeName(json)));
    }
  }

  // A missing key yields a shared null, so a missing key and an explicit null are treated alike:
  // both give "got null" where a value is required, and no value where it is optional.
  const Json& value(const char* key) const {
    static const Json kNull;
    const auto it = _json.find(key);
    return it == _json.end() ? kNull : *it;
  }

  QString requireText(const char* key) const {
    const Json& v = value(key);
    if (!v.is_string()) mistyped(key, "text", v);
    return fromStd(v.get_ref<const std::string&>());
  }
  // Only null or a missing key counts as no value; a number here still fails as mistyped.
  std::optional<QString> optionalText(const char* key) const {
    if (value(key).is_null()) return std::nullopt;
    return requireText(key);
  }
  // Takes whole numbers that fit qint64. A value written as 5.0 is a float to the parser and is
  // refused.
  qint64 requireInteger(const char* key) const {
    const Json& v = value(key);
    if (!v.is_number_integer()) mistyped(key, "integer", v);
    // 9223372036854775807 passes, 9223372036854775808 does not: converted to a signed type it
    // would turn negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      mistyped(key, "integer", v);
    }
    return v.get<qint64>();
  }
  bool requireBool(const char* key) const {
    const Json& v = value(key);
    if (!v.is_boolean()) mistyped(key, "boolean", v);
    return v.get<bool>();
  }
  // A value that is no text fails with TypeError in requireText, outside the try; only text that
  // does not parse gives FormatException.
  IsoDateTime requireTime(const char* key) const {
    const QString t = requireText(key);
    try {
      return IsoDateTime::parse(t);
    } catch (const kdbx::FormatException& e) {
      // The parser's message holds the whole text.
      throw kdbx::FormatException(
          QStringLiteral("%1.%2: %3").arg(_record, QLatin1String(key), zentrel::cutForMessage(e.message())));
    }
  }
  const Json& requireObject(const char* key) const {
    const Json& v = value(key);
    if (!v.is_object()) mistyped(key, "object", v);
    return v;
  }
  const Json& requireArray(const char* key) const {
    const Json& v = value(key);
    if (!v.is_array()) mistyped(key, "array", v);
    return v;
  }
  // An array of records, each read by `read`; an item that is no object fails.
  template <typename T, typename F>
  QList<T> readList(const char* key, F read) const {
    // The result is built locally, so an error in any item discards the whole list.
    QList<T> out;
    const Json& items = requireArray(key);
    out.reserve(qsizetype(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Checked here as well as in the item's own reader, because only this place knows the index:
      // a null third item reads "data[2]: expected object, got null" after the record's name.
      if (!items[i].is_object()) {
        throw kdbx::TypeError(QStringLiteral("%1.%2[%3]: expected object, got %4")
                                  .arg(_record, QLatin1String(key))
                                  .arg(i)
                                  .arg(typeName(items[i])));
      }
      out.append(read(items[i]));
    }
    return out;
  }

  // Both status enumerations share their texts; returns the index in kStatusTexts.
  std::optional<int> status(const char* key, bool required) const {
    const Json& v = value(key);
    // A missing or null status is allowed only when not required. With `required` set, the
    // function either returns an index or throws, so the caller may dereference the result.
    if (v.is_null()) {
      if (!required) return std::nullopt;
      throw kdbx::ArgumentError(QStringLiteral("A value must be provided. Supported values: ") +
                                kStatusTexts.join(QStringLiteral(", ")));
    }
    if (v.is_string()) {
      // The comparison is exact, so "Created" is not found and falls through to the error below,
      // as does a value that is no text.
      const int index = int(kStatusTexts.indexOf(fromStd(v.get_ref<const std::string&>())));
      if (index >= 0) return index;
    }
    throw kdbx::ArgumentError(QStringLiteral("`%1` is not one of the supported values: %2")
                                  .arg(jsonToQuotedText(v), kStatusTexts.join(QStringLiteral(", "))));
  }

 private:
  [[noreturn]] void mistyped(const char* key, const char* expected, const Json& got) const {
    throw kdbx::TypeError(QStringLiteral("%1.%2: expected %3, got %4")
                              .arg(_record, QLatin1String(key), QLatin1String(expected), typeName(got)));
  }

  // Borrowed from the caller of fromJson for the time of one read.
  const Json& _json;
  QString _record;
};

}  // namespace

namespace {

// Appends the text form of `value` to `out` until `out` holds more than
// `budget` characters (then the rest is left out).
void appendText(QString& out, const Json& value, int depth, qsizetype budget) {
  // Checked on entry and again before each item, so a large value is not walked further once the
  // budget is passed. The closing brackets are then missing too, which is why a limited result
  // still has to be cut.
  if (out.size() > budget) return;
  // The outermost value has depth 1. This bounds the recursion, however deeply the value is
  // nested.
  if (depth > zentrel::kMaxJsonDepth) {
    out += QChar(0x2026);
    return;
  }
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      // At least one character per four octets: enough to pass the budget.
      const qsizetype room = budget - out.size() + 1;
      // With a budget of 10 and 4 characters written, room is 7; a text of 100 octets is then
      // decoded only up to octet 28, which gives at least 7 characters and passes the budget.
      // Dividing the size, instead of multiplying room first, avoids an overflow when the budget
      // is close to the largest qsizetype.
      const std::size_t octets = room > qsizetype(s.size() / 4) ? s.size() : std::size_t(room) * 4;
      out += QString::fromUtf8(s.data(), qsizetype(octets));
      return;
    }
    case Json::value_t::object: {
      out += QLatin1Char('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (out.size() > budget) return;
        if (!first) out += QStringLiteral(", ");
        first = false;
        out += fromStd(key) + QStringLiteral(": ");
        appendText(out, item, depth + 1, budget);
      }
      out += QLatin1Char('}');
      return;
    }
    case Json::value_t::array: {
      out += QLatin1Char('[');
      bool first = true;
      for (const auto& item : value) {
        if (out.size() > budget) return;
        if (!first) out += QStringLiteral(", ");
        first = false;
        appendText(out, item, depth + 1, budget);
      }
      out += QLatin1Char(']');
      return;
    }
    // Numbers, booleans and null have no nested parts, so the library's own text form serves.
    default: out += fromStd(value.dump()); return;
  }
}

}  // namespace

QString jsonToText(const Json& value) {
  QString out;
  // One less than the maximum, because appendText adds 1 to the remaining budget and would
  // overflow with the maximum itself. In practice nothing is left out for length.
  appendText(out, value, 1, std::numeric_limits<qsizetype>::max() - 1);
  return out;
}

QString jsonToQuotedText(const Json& value, qsizetype maxChars) {
  QString out;
  // appendText may run past maxChars, and must: an excess character is what shows the next step
  // that the text was longer and needs cutting.
  appendText(out, value, 1, maxChars);
  return zentrel::cutForMessage(out, maxChars);
}

QByteArray jsonToBytes(const Json& value) {
  // Indent -1 selects the compact form and false leaves characters beyond ASCII as UTF-8. With the
  // replace handler an invalid UTF-8 sequence becomes U+FFFD, where the default handler would
  // throw.
  return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Indexes the shared list by the enumerator's value, so the value must be one of the declared
// enumerators.
QString toText(RegisterResponseStatus value) { return kStatusTexts[int(value)]; }
QString toText(EmailStatusGetResponseBody200Status value) { return kStatusTexts[int(value)]; }

// --- Mailbox

Mailbox Mailbox::fromJson(const Json& json) {
  // Keys not asked for below are ignored, so extra keys in an answer do no harm. When several
  // values are wrong, the first one in this order is reported.
  const Reader r(json, "Mailbox");
  Mailbox m;
  m.id = r.requireText("id");
  m.address = r.requireText("address");
  m.label = r.requireText("label");
  m.entryUuid = r.requireText("entryUuid");
  m.createdAt = r.requireTime("createdAt");
  m.isDisabled = r.requireBool("isDisabled");
  return m;
}

// The keys are assigned in the order in which they should appear, because ordered_json keeps
// insertion order.
Json Mailbox::toJson() const {
  Json j = Json::object();
  j["id"] = text(id);
  j["address"] = text(address);
  j["label"] = text(label);
  j["entryUuid"] = text(entryUuid);
  j["createdAt"] = time(createdAt);
  j["isDisabled"] = isDisabled;
  return j;
}

QString Mailbox::toString() const { return jsonToText(toJson()); }

// --- EmailMessage

EmailMessage EmailMessage::fromJson(const Json& json) {
  const Reader r(json, "EmailMessage");
  EmailMessage m;
  m.id = r.requireText("id");
  m.subject = r.requireText("subject");
  m.sender = r.requireText("sender");
  m.mailboxEntryUuid = r.requireText("mailboxEntryUuid");
  // The time must be text that IsoDateTime can parse; a numeric timestamp is refused as mistyped.
  m.createdAt = r.requireTime("createdAt");
  m.size = r.requireInteger("size");
  m.isRead = r.requireBool("isRead");
  return m;
}

Json EmailMessage::toJson() const {
  Json j = Json::object();
  j["id"] = text(id);
  j["subject"] = text(subject);
  j["sender"] = text(sender);
  j["mailboxEntryUuid"] = text(mailboxEntryUuid);
  j["createdAt"] = time(createdAt);
  j["size"] = size;
  j["isRead"] = isRead;
  return j;
}

QString EmailMessage::toString() const { return jsonToText(toJson()); }

// --- Page

Page Page::fromJson(const Json& json) {
  const Reader r(json, "Page");
  Page p;
  // Either token may be missing or null, so {} reads as a page without tokens.
  p.nextPageToken = r.optionalText("nextPageToken");
  p.sinceToken = r.optionalText("sinceToken");
  return p;
}

Json Page::toJson() const {
  Json j = Json::object();
  j["nextPageToken"] = optionalText(nextPageToken);
  j["sinceToken"] = optionalText(sinceToken);
  return j;
}

QString Page::toString() const { return jsonToText(toJson()); }

// --- Status

StatusGetResponseBody200Mail StatusGetResponseBody200Mail::fromJson(const Json& json) {
  const Reader r(json, "StatusGetResponseBody200Mail");
  StatusGetResponseBody200Mail m;
  m.messagesUnread = r.requireInteger("messagesUnread");
  return m;
}

Json StatusGetResponseBody200Mail::toJson() const {
  Json j = Json::object();
  j["messagesUnread"] = messagesUnread;
  return j;
}

QString StatusGetResponseBody200Mail::toString() const { return jsonToText(toJson()); }

StatusGetResponseBody200 StatusGetResponseBody200::fromJson(const Json& json) {
  const Reader r(json, "StatusGetResponseBody200");
  StatusGetResponseBody200 b;
  // The nested object is read by its own reader, so a bad count is reported under
  // StatusGetResponseBody200Mail, while a missing "mail" is reported under this record.
  b.mail = StatusGetResponseBody200Mail::fromJson(r.requireObject("mail"));
  return b;
}

Json StatusGetResponseBody200::toJson() const {
  Json j = Json::object();
  j["mail"] = mail.toJson();
  return j;
}

QString StatusGetResponseBody200::toString() const { return jsonToText(toJson()); }

EmailStatusGetResponseBody200 EmailStatusGetResponseBody200::fromJson(const Json& json) {
  const Reader r(json, "EmailStatusGetResponseBody200");
  EmailStatusGetResponseBody200 b;
  // No status leaves the field empty, but an unknown text still throws. The cast relies on the
  // order of kStatusTexts.
  if (const auto index = r.status("status", false)) {
    b.status = EmailStatusGetResponseBody200Status(*index);
  }
  return b;
}

Json EmailStatusGetResponseBody200::toJson() const {
  Json j = Json::object();
  j["status"] = status ? text(zentrel_cloud::toText(*status)) : Json(nullptr);
  return j;
}

QString EmailStatusGetResponseBody200::toString() const { return jsonToText(toJson()); }

// --- Registration

RegisterResponse RegisterResponse::fromJson(const Json& json) {
  const Reader r(json, "RegisterResponse");
  RegisterResponse b;
  b.userUuid = r.requireText("userUuid");
  b.authToken = r.requireText("authToken");
  // With `true` the status is required and a null throws, so the optional holds a value here.
  b.status = RegisterResponseStatus(*r.status("status", true));
  return b;
}

// Holds the real token; only toString masks it. Use toString, not this, for anything that is
// logged or shown.
Json RegisterResponse::toJson() const {
  Json j = Json::object();
  j["userUuid"] = text(userUuid);
  j["authToken"] = text(authToken);
  j["status"] = text(zentrel_cloud::toText(status));
  return j;
}

QString RegisterResponse::toString() const {
  Json j = toJson();
  // Changes only the local copy. Assigning to an existing key keeps its place in the order.
  j["authToken"] = "***";
  return jsonToText(j);
}

// --- Mailboxes

MailboxGetResponseBody200 MailboxGetResponseBody200::fromJson(const Json& json) {
  const Reader r(json, "MailboxGetResponseBody200");
  MailboxGetResponseBody200 b;
  // Missing or null data leaves the field empty, while [] gives an empty list; toJson keeps that
  // difference by writing null or [].
  if (!r.value("data").is_null()) b.data = r.readList<Mailbox>("data", &Mailbox::fromJson);
  return b;
}

Json MailboxGetResponseBody200::toJson() const {
  Json j = Json::object();
  if (data) {
    Json items = Json::array();
    for (const Mailbox& m : *data) items.push_back(m.toJson());
    j["data"] = std::move(items);
  } else {
    j["data"] = nullptr;
  }
  return j;
}

QString MailboxGetResponseBody200::toString() const { return jsonToText(toJson()); }

MailboxCreatePostResponseBody200 MailboxCreatePostResponseBody200::fromJson(const Json& json) {
  const Reader r(json, "MailboxCreatePostResponseBody200");
  MailboxCreatePostResponseBody200 b;
  // An answer without an address is accepted here, so the caller has to check for it.
  b.address = r.optionalText("address");
  return b;
}

Json MailboxCreatePostResponseBody200::toJson() const {
  Json j = Json::object();
  j["address"] = optionalText(address);
  return j;
}

QString MailboxCreatePostResponseBody200::toString() const { return jsonToText(toJson()); }

MailboxListGetResponseBody200 MailboxListGetResponseBody200::fromJson(const Json& json) {
  const Reader r(json, "MailboxListGetResponseBody200");
  MailboxListGetResponseBody200 b;
  // Both the page and the data are required, unlike the optional data of
  // MailboxGetResponseBody200: a null list fails here.
  b.page = Page::fromJson(r.requireObject("page"));
  b.data = r.readList<EmailMessage>("data", &EmailMessage::fromJson);
  return b;
}

Json MailboxListGetResponseBody200::toJson() const {
  Json j = Json::object();
  j["page"] = page.toJson();
  // Starts as an array, so an empty list is written as [] and not as null.
  Json items = Json::array();
  for (const EmailMessage& m : data) items.push_back(m.toJson());
  j["data"] = std::move(items);
  return j;
}

QString MailboxListGetResponseBody200::toString() const { return jsonToText(toJson()); }

// --- Request bodies

Json RegisterRequest::toJson() const {
  // The request records have no reader, as they are only written.
  Json j = Json::object();
  j["email"] = text(email);
  return j;
}

QString RegisterRequest::toString() const { return jsonToText(toJson()); }

Json MailboxCreatePostSchema::toJson() const {
  Json j = Json::object();
  j["label"] = text(label);
  j["entryUuid"] = text(entryUuid);
  return j;
}

QString MailboxCreatePostSchema::toString() const { return jsonToText(toJson()); }

// Unset fields are sent as null and not left out. With only isDisabled set to true the body is
// {"label":null,"entryUuid":null,"isDeleted":null,"isDisabled":true,"isHidden":null}.
Json MailboxUpdateSchema::toJson() const {
  Json j = Json::object();
  j["label"] = optionalText(label);
  j["entryUuid"] = optionalText(entryUuid);
  j["isDeleted"] = optionalBool(isDeleted);
  j["isDisabled"] = optionalBool(isDisabled);
  j["isHidden"] = optionalBool(isHidden);
  return j;
}

QString MailboxUpdateSchema::toString() const { return jsonToText(toJson()); }

Json MailboxMessageForwardSchema::toJson() const {
  Json j = Json::object();
  // Without an address the body is {"email":null}, not an empty object.
  j["email"] = optionalText(email);
  return j;
}

QString MailboxMessageForwardSchema::toString() const { return jsonToText(toJson()); }

}  // namespace zentrel_cloud
