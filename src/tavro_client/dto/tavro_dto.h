#pragma once

// The message configuration that the message service delivers: the
// configuration, its messages and their buttons. Immutable values with
// structural equality; their JSON form is shared by the service's answer and
// the stored state (every key written, absent values as null).

#include <optional>

#include <QList>
#include <QString>

#include "kdbx/utils/iso_date_time.h"
#include "tavro_client/dto/json_support.h"

namespace tavro {

struct TavroMessageAction {
  QString key;
  QString label;
  std::optional<QString> url;
  std::optional<QString> expression;

  // TypeError for a missing or mistyped field.
  static TavroMessageAction fromJson(const Json& json);
  Json toJson() const;
  // TavroMessageAction(key: a, label: Dismiss, url: null, expression: null)
  QString toString() const;
  friend bool operator==(const TavroMessageAction&, const TavroMessageAction&) = default;
};

struct TavroMessage {
  QString uuid;
  QString body;
  QString key;
  std::optional<kdbx::IsoDateTime> dateStart;
  std::optional<kdbx::IsoDateTime> dateEnd;
  std::optional<QString> expression;
  QList<TavroMessageAction> actions;

  // TypeError for a missing or mistyped field, FormatException for a bad date.
  static TavroMessage fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  friend bool operator==(const TavroMessage&, const TavroMessage&) = default;
};

struct TavroConfig {
  kdbx::IsoDateTime updatedAt;
  QList<TavroMessage> messages;

  static TavroConfig fromJson(const Json& json);
  Json toJson() const;
  // TavroConfig(updatedAt: ..., messages: [...])
  QString toString() const;
  friend bool operator==(const TavroConfig&, const TavroConfig&) = default;
};

size_t qHash(const TavroMessageAction& value, size_t seed = 0);
size_t qHash(const TavroMessage& value, size_t seed = 0);
size_t qHash(const TavroConfig& value, size_t seed = 0);

}  // namespace tavro
