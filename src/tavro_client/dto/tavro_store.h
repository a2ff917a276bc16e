#pragma once

// The client state kept on disk: the device's identity, its first launch,
// the dismissal history and the configuration in force.

#include <optional>

#include <QList>
#include <QString>
#include <QUuid>

#include "kdbx/utils/iso_date_time.h"
#include "tavro_client/dto/json_support.h"
#include "tavro_client/dto/tavro_dto.h"

namespace tavro {

// One dismissal.
struct TavroHistory {
  QString messageUuid;                         // JSON "id"
  QString messageKey;                          // JSON "key"
  std::optional<kdbx::IsoDateTime> closedAt;   // local time; only set entries count as dismissed
  std::optional<QString> action;               // key of the pressed button

  static TavroHistory fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;
  friend bool operator==(const TavroHistory&, const TavroHistory&) = default;
};

struct TavroData {
  QUuid deviceId;  // written without braces
  kdbx::IsoDateTime firstLaunch;
  QList<TavroHistory> seen;
  kdbx::IsoDateTime lastConfigFetchedAt;
  std::optional<TavroConfig> lastConfig;

  // TypeError for a missing or mistyped field, FormatException for a bad date
  // or device id.
  static TavroData fromJson(const Json& json);
  Json toJson() const;
  QString toString() const;

  // A copy with the given fields replaced; for lastConfig an explicit
  // std::optional<TavroConfig>() clears the configuration. firstLaunch never
  // changes.
  TavroData copyWith(std::optional<QUuid> deviceId = std::nullopt,
                     std::optional<QList<TavroHistory>> seen = std::nullopt,
                     std::optional<kdbx::IsoDateTime> lastConfigFetchedAt = std::nullopt,
                     std::optional<std::optional<TavroConfig>> lastConfig = std::nullopt) const;

  friend bool operator==(const TavroData&, const TavroData&) = default;
};

size_t qHash(const TavroHistory& value, size_t seed = 0);
size_t qHash(const TavroData& value, size_t seed = 0);

}  // namespace tavro
