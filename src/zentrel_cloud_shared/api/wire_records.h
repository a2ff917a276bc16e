#pragma once

// The JSON records exchanged with the mailbox service: request bodies, answer
// bodies, the entities Mailbox and EmailMessage, the paging record and the two
// status enumerations.
//
// Every record has a writer (toJson: every key, in order, null for a field
// without value) and a text form (toString); the records read from answers
// also have a reader (fromJson). Readers fail as a whole: kdbx::TypeError for a
// missing or mistyped value, kdbx::FormatException for an unparsable time,
// kdbx::ArgumentError for an unknown enumeration value. Error texts name the
// record and the key ("Mailbox.label: expected text, got null").
//
// UUID fields hold the text as received and compare as text.

#include <optional>

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "kdbx/utils/iso_date_time.h"

namespace zentrel_cloud {

using Json = nlohmann::ordered_json;
using kdbx::IsoDateTime;

// The text form of a JSON value: objects as "{key: value, ...}", arrays as
// "[a, b]", texts without quotes. Levels deeper than zentrel::kMaxJsonDepth
// show as "…".
QString jsonToText(const Json& value);
// The same cut for a message: at most `maxChars` characters, ending in "…"
// when cut. Only as much of the value is looked at as the piece needs.
QString jsonToQuotedText(const Json& value, qsizetype maxChars = zentrel::kMaxQuotedChars);
// Compact JSON text: no white space, keys in order, characters beyond ASCII
// not escaped.
QByteArray jsonToBytes(const Json& value);

// --- Enumerations -----------------------------------------------------------

enum class RegisterResponseStatus { created, confirmed };
enum class EmailStatusGetResponseBody200Status { created, confirmed };

QString toText(RegisterResponseStatus value);
QString toText(EmailStatusGetResponseBody200Status value);

// --- Entities and paging ----------------------------------------------------

struct Mailbox {
  QString id;  // UUID
  QString address;
  QString label;
  QString entryUuid;
  IsoDateTime createdAt;
  bool isDisabled = false;

  static Mailbox fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct EmailMessage {
  QString id;  // UUID
  QString subject;
  QString sender;
  QString mailboxEntryUuid;  // UUID: the id of the receiving Mailbox
  IsoDateTime createdAt;
  qint64 size = 0;
  bool isRead = false;

  static EmailMessage fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct Page {
  std::optional<QString> nextPageToken;
  std::optional<QString> sinceToken;

  static Page fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

// --- Answer bodies ----------------------------------------------------------

struct StatusGetResponseBody200Mail {
  qint64 messagesUnread = 0;

  static StatusGetResponseBody200Mail fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct StatusGetResponseBody200 {
  StatusGetResponseBody200Mail mail;

  static StatusGetResponseBody200 fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct EmailStatusGetResponseBody200 {
  std::optional<EmailStatusGetResponseBody200Status> status;

  static EmailStatusGetResponseBody200 fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct RegisterResponse {
  QString userUuid;
  QString authToken;
  RegisterResponseStatus status = RegisterResponseStatus::created;

  static RegisterResponse fromJson(const Json& json);
  Json toJson() const;
  // The token is a credential: the text form shows "***" in its place.
  QString toString() const;
};

struct MailboxGetResponseBody200 {
  std::optional<QList<Mailbox>> data;

  static MailboxGetResponseBody200 fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct MailboxCreatePostResponseBody200 {
  std::optional<QString> address;

  static MailboxCreatePostResponseBody200 fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

struct MailboxListGetResponseBody200 {
  Page page;
  QList<EmailMessage> data;

  static MailboxListGetResponseBody200 fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
};

// --- Request bodies ---------------------------------------------------------

struct RegisterRequest {
  QString email;

  Json toJson() const;
  QString toString() const;
};

struct MailboxCreatePostSchema {
  QString label;
  QString entryUuid;

  Json toJson() const;
  QString toString() const;
};

struct MailboxUpdateSchema {
  std::optional<QString> label;
  std::optional<QString> entryUuid;
  std::optional<bool> isDeleted;
  std::optional<bool> isDisabled;
  std::optional<bool> isHidden;

  Json toJson() const;
  QString toString() const;
};

struct MailboxMessageForwardSchema {
  std::optional<QString> email;

  Json toJson() const;
  QString toString() const;
};

}  // namespace zentrel_cloud
