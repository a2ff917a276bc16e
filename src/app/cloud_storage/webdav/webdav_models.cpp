#include "app/cloud_storage/webdav/webdav_models.h"

#include "base/secret_json.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

// A member that may be absent or null, else must be a text.
std::optional<QString> optionalText(const SecretJsonObject& object, const char* key) {
  const SecretJsonObject::Member* member = object.find(QString::fromLatin1(key));
  if (!member || (!member->isText && member->value == QLatin1String("null"))) return std::nullopt;
  if (!member->isText) throw kdbx::TypeError(QStringLiteral("Expected a text for ") + QLatin1String(key));
  return member->value;
}

}  // namespace

UserNamePasswordCredentials::UserNamePasswordCredentials(QString url, std::optional<QString> user,
                                                         std::optional<QString> pass)
    : baseUrl(withTrailingSlash(url)), username(std::move(user)), password(std::move(pass)) {}

QString UserNamePasswordCredentials::withTrailingSlash(const QString& url) {
  return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/');
}

QString UserNamePasswordCredentials::toJson() const {
  // Written straight into a text of its final length: the password is never
  // in a buffer that grows (a buffer left behind keeps its bytes).
  const auto valueLength = [](const std::optional<QString>& v) {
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
  return QStringLiteral("{etag: ") + (etag ? *etag : QStringLiteral("null")) + QStringLiteral("}");
}

}  // namespace zentrel
