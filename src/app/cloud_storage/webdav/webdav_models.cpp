#include "app/cloud_storage/webdav/webdav_models.h"

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

using ojson = nlohmann::ordered_json;

std::optional<QString> optionalText(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw kdbx::TypeError(QStringLiteral("Expected a text for ") + QLatin1String(key));
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

UserNamePasswordCredentials::UserNamePasswordCredentials(QString url, std::optional<QString> user,
                                                         std::optional<QString> pass)
    : baseUrl(withTrailingSlash(url)), username(std::move(user)), password(std::move(pass)) {}

QString UserNamePasswordCredentials::withTrailingSlash(const QString& url) {
  return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/');
}

QString UserNamePasswordCredentials::toJson() const {
  ojson j = ojson::object();
  j["baseUrl"] = baseUrl.toStdString();
  j["username"] = username ? ojson(username->toStdString()) : ojson(nullptr);
  j["password"] = password ? ojson(password->toStdString()) : ojson(nullptr);
  return QString::fromStdString(j.dump());
}

UserNamePasswordCredentials UserNamePasswordCredentials::fromJson(const QString& json) {
  const std::string bytes = json.toStdString();
  const ojson j = jsonTooDeepAt(bytes) ? ojson(ojson::value_t::discarded) : ojson::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    throw kdbx::FormatException(QStringLiteral("Stored WebDAV credentials are not a JSON object."));
  }
  const auto url = j.find("baseUrl");
  if (url == j.end() || !url->is_string()) {
    throw kdbx::TypeError(QStringLiteral("Stored WebDAV credentials: baseUrl is not a text."));
  }
  return UserNamePasswordCredentials(QString::fromStdString(url->get<std::string>()), optionalText(j, "username"),
                                     optionalText(j, "password"));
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
