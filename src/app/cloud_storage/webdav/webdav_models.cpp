/*
 * Converts WebDAV credentials and file versions between their in-memory and stored forms, and
 * splits a login out of a typed address. Credentials go to JSON and come back through the same
 * constructor, so a base URL ends in a slash on either path. Code that handles a password sizes
 * its buffers up front, since reallocation would leave readable bytes behind.
 */
#include "app/cloud_storage/webdav/webdav_models.h"

#include "base/secret_json.h"
#include "http/answer_text.h"
#include "base/secret_wipe.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

// A member that may be absent or null, else must be a text.
std::optional<QString> optionalText(const SecretJsonObject& object, const char* key) {
  const SecretJsonObject::Member* member = object.find(QString::fromLatin1(key));
  // JSON null arrives as a non-text member with the value null, while a quoted "null" is a text
  // and is kept as a real user name or password.
  if (!member || (!member->isText && member->value == QLatin1String("null"))) return std::nullopt;
  if (!member->isText) throw kdbx::TypeError(QStringLiteral("Expected a text for ") + QLatin1String(key));
  return member->value;
}

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Percent-decoded as UTF-8, through one buffer of the largest size that is
// overwritten afterwards.
QString percentDecoded(QStringView text) {
  // A UTF-16 unit needs at most three bytes and a surrogate pair four for its two units, so this
  // buffer never has to grow.
  QByteArray bytes(text.size() * 3, Qt::Uninitialized);
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Both digits must exist and be hexadecimal; otherwise the percent sign is copied as it
    // stands, so "50%" survives. Escapes yield raw bytes, and "%C3%A9" becomes one "é" only in the
    // final UTF-8 decoding.
    if (c == u'%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      bytes[n++] = char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
      continue;
    }
    // One character as UTF-8 (a surrogate pair as one).
    char32_t code = c.unicode();
    // A surrogate without its partner falls through to the three-byte form, which the decoder at
    // the end does not accept as valid UTF-8 and replaces.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(c, text[++i]);
    }
    if (code < 0x80) {
      bytes[n++] = char(code);
    } else if (code < 0x800) {
      bytes[n++] = char(0xC0 | (code >> 6));
      bytes[n++] = char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes[n++] = char(0xE0 | (code >> 12));
      bytes[n++] = char(0x80 | ((code >> 6) & 0x3F));
      bytes[n++] = char(0x80 | (code & 0x3F));
    } else {
      bytes[n++] = char(0xF0 | (code >> 18));
      bytes[n++] = char(0x80 | ((code >> 12) & 0x3F));
      bytes[n++] = char(0x80 | ((code >> 6) & 0x3F));
      bytes[n++] = char(0x80 | (code & 0x3F));
    }
  }
  QString out = QString::fromUtf8(bytes.constData(), n);
  // Must come after the text is built, as it clears the whole buffer, not just the bytes used.
  secureZero(bytes.data(), std::size_t(bytes.size()));
  return out;
}

}  // namespace

std::optional<AddressCredentials> takeCredentialsFromAddress(const QString& address) {
  const qsizetype schemeEnd = address.indexOf(QLatin1String("://"));
  if (schemeEnd < 0) return std::nullopt;
  const qsizetype authorityStart = schemeEnd + 3;
  qsizetype authorityEnd = address.size();
  // The nearest of the three delimiters ends the authority, so an "@" in a path or query is not
  // taken for a login.
  for (const char16_t end : {u'/', u'?', u'#'}) {
    const qsizetype at = address.indexOf(QChar(end), authorityStart);
    if (at >= 0 && at < authorityEnd) authorityEnd = at;
  }
  // The last "@" of the authority ends the user information (a password
  // may hold one that was not encoded).
  const qsizetype at = authorityEnd > authorityStart ? address.lastIndexOf(QLatin1Char('@'), authorityEnd - 1) : -1;
  if (at < authorityStart) return std::nullopt;
  const QStringView userInfo = QStringView(address).sliced(authorityStart, at - authorityStart);
  // The first colon separates the two, so a password may contain colons but a user name must
  // encode its own. Splitting before decoding keeps "%3A" from counting as a separator.
  const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
  AddressCredentials out;
  out.username = percentDecoded(colon < 0 ? userInfo : userInfo.left(colon));
  if (colon >= 0) out.password = percentDecoded(userInfo.sliced(colon + 1));
  out.address.reserve(address.size() - (at + 1 - authorityStart));
  out.address.append(QStringView(address).left(authorityStart)).append(QStringView(address).sliced(at + 1));
  return out;
}

UserNamePasswordCredentials::UserNamePasswordCredentials(QString url, std::optional<QString> user,
                                                         std::optional<QString> pass)
    : baseUrl(withTrailingSlash(url)), username(std::move(user)), password(std::move(pass)) {}

// An empty URL becomes "/"; one that already ends in a slash is unchanged, so repeated loading and
// saving adds nothing.
QString UserNamePasswordCredentials::withTrailingSlash(const QString& url) {
  return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/');
}

QString UserNamePasswordCredentials::toJson() const {
  // Written straight into a text of its final length: the password is never
  // in a buffer that grows (a buffer left behind keeps its bytes).
  const auto valueLength = [](const std::optional<QString>& v) {
    // The 4 is the length of an unquoted null.
    return v ? SecretJsonObject::quotedLength(*v) : qsizetype(4);
  };
  const auto appendValue = [](QString& out, const std::optional<QString>& v) {
    if (v) {
      SecretJsonObject::appendQuoted(out, *v);
    } else {
      out += QLatin1String("null");
    }
  };
  QString out;
  // The 36 counts the fixed characters: 11 for the opening brace and first key, 12 for each of the
  // other two keys with their commas, and 1 for the closing brace. Changing a key means changing
  // this sum.
  out.reserve(36 + SecretJsonObject::quotedLength(baseUrl) + valueLength(username) + valueLength(password));
  out += QLatin1String("{\"baseUrl\":");
  SecretJsonObject::appendQuoted(out, baseUrl);
  out += QLatin1String(",\"username\":");
  appendValue(out, username);
  out += QLatin1String(",\"password\":");
  appendValue(out, password);
  out += QLatin1Char('}');
  return out;
}

UserNamePasswordCredentials UserNamePasswordCredentials::fromJson(const QString& json) {
  // Read without a copy of the password left behind; the object overwrites
  // the texts it decoded when it goes.
  const std::optional<SecretJsonObject> j = SecretJsonObject::parse(json);
  if (!j) throw kdbx::FormatException(QStringLiteral("Stored WebDAV credentials are not a JSON object."));
  const SecretJsonObject::Member* url = j->find(u"baseUrl");
  if (!url || !url->isText) throw kdbx::TypeError(QStringLiteral("Stored WebDAV credentials: baseUrl is not a text."));
  return UserNamePasswordCredentials(url->value, optionalText(*j, "username"), optionalText(*j, "password"));
}

FileMetadata WebDavFileMetadata::toMap() const {
  FileMetadata map;
  // The key is written even without an etag, with a null value; fromMap reads a null and a missing
  // key alike as no etag.
  map.insert(QStringLiteral("etag"), etag ? QVariant(*etag) : QVariant());
  return map;
}

WebDavFileMetadata WebDavFileMetadata::fromMap(const FileMetadata& map) {
  WebDavFileMetadata m;
  const QVariant v = map.value(QStringLiteral("etag"));
  if (v.isValid() && !v.isNull()) m.etag = v.toString();
  return m;
}

QString WebDavFileMetadata::toString() const {
  return QStringLiteral("{etag: ") + (etag ? logSafeText(*etag, 100) : QStringLiteral("null")) + QStringLiteral("}");
}

}  // namespace zentrel
