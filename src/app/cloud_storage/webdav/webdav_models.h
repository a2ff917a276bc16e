#pragma once

// The WebDAV provider's stored sign-in and file metadata.

#include <optional>

#include <QString>

#include "app/storage/file_content.h"

namespace zentrel {

// The sign-in data and the stored credential text:
// {"baseUrl": …, "username": …, "password": …} (compact). The base URL always
// ends in "/".
struct UserNamePasswordCredentials {
  QString baseUrl;
  std::optional<QString> username;
  std::optional<QString> password;

  UserNamePasswordCredentials() = default;
  UserNamePasswordCredentials(QString baseUrl, std::optional<QString> username, std::optional<QString> password);

  QString toJson() const;
  // "baseUrl" must be a text (kdbx::TypeError otherwise); a text that is no
  // JSON object raises kdbx::FormatException.
  static UserNamePasswordCredentials fromJson(const QString& json);
  // The URL with "/" appended unless it already ends in "/".
  static QString withTrailingSlash(const QString& url);

  friend bool operator==(const UserNamePasswordCredentials&, const UserNamePasswordCredentials&) = default;
};

// {"etag": <the ETag header as sent, or null>}
struct WebDavFileMetadata {
  std::optional<QString> etag;

  FileMetadata toMap() const;
  static WebDavFileMetadata fromMap(const FileMetadata& map);
  // "{etag: …}"
  QString toString() const;
};

}  // namespace zentrel
