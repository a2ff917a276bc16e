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

// A server address typed with a user name, and maybe a password, in it
// ("http://user:pw@host/dav/"): the address without them, and the two
// percent-decoded. An address names no credentials: it is shown, stored and
// logged, and the network stack would send them on its own.
struct AddressCredentials {
  QString address;
  QString username;
  std::optional<QString> password;
};
// None when the address holds no user name (no "@" before its path). The
// texts made on the way are overwritten; the caller overwrites the result's
// password.
std::optional<AddressCredentials> takeCredentialsFromAddress(const QString& address);

// {"etag": <the ETag header as sent, or null>}
struct WebDavFileMetadata {
  std::optional<QString> etag;

  FileMetadata toMap() const;
  static WebDavFileMetadata fromMap(const FileMetadata& map);
  // "{etag: …}"
  QString toString() const;
};

}  // namespace zentrel
