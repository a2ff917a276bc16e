#pragma once

// The table of the standard entry fields with the labels of one catalog:
// Title, URL, UserName, Password and OTPAuth, in this order, plus the three
// internal one-time-password fields ("TOTP Seed", "TOTP Settings", "otp")
// that entries written by other programs carry. Keys compare without regard
// to case.

#include <optional>
#include <vector>

#include <QString>

#include "app/storage/file_source_icon.h"

namespace kdbx {
class KdbxEntry;
class KdbxKey;
}  // namespace kdbx

namespace zentrel {

class AppLocalizations;

// What a text editor of the field is tuned for (touch keyboards); the
// desktop editors only keep it for the record.
enum class FieldKeyboardType { text, url, emailAddress, visiblePassword };
enum class FieldCapitalization { none, sentences };

struct CommonField {
  QString key;  // "Title", "URL", "UserName", "Password", "OTPAuth"
  QString displayName;
  bool protect = false;
  FieldKeyboardType keyboardType = FieldKeyboardType::text;
  bool autocorrect = false;
  bool enableSuggestions = false;
  FieldCapitalization textCapitalization = FieldCapitalization::none;
  FileSourceIconGlyph icon{FileSourceIconGlyph::Style::solid, 0xF02B};
  bool showByDefault = true;

  kdbx::KdbxKey kdbxKey() const;
  // The field's text of the entry; none when the entry lacks it.
  std::optional<QString> stringValue(const kdbx::KdbxEntry& entry) const;

  // Equal keys without regard to case.
  bool operator==(const CommonField& other) const { return key.compare(other.key, Qt::CaseInsensitive) == 0; }
};

class CommonFields {
 public:
  static constexpr const char* kTotpSeed = "TOTP Seed";
  static constexpr const char* kTotpSettings = "TOTP Settings";
  static constexpr const char* kOtp = "otp";

  // No side effects; the root view makes one per locale.
  explicit CommonFields(const AppLocalizations& l10n);
  // The five table fields, in order.
  const std::vector<CommonField>& fields() const { return _fields; }
  // The table field of the key (case ignored), or null; the internal
  // fields are not found here.
  const CommonField* byKey(const QString& key) const;
  const CommonField* operator[](const QString& key) const { return byKey(key); }
  bool isCommon(const QString& key) const { return byKey(key) != nullptr; }
  // OTPAuth, "TOTP Seed" and "otp" (case ignored); not "TOTP Settings".
  static bool isTotp(const QString& key);
  // The table field that must exist (std::logic_error otherwise).
  const CommonField& require(const QString& key) const;

  const CommonField& title() const { return _fields[0]; }
  const CommonField& url() const { return _fields[1]; }
  const CommonField& userName() const { return _fields[2]; }
  const CommonField& password() const { return _fields[3]; }
  const CommonField& otpAuth() const { return _fields[4]; }
  const CommonField& totpSeed() const { return _internal[0]; }
  const CommonField& totpSettings() const { return _internal[1]; }
  const CommonField& otp() const { return _internal[2]; }

 private:
  std::vector<CommonField> _fields;
  std::vector<CommonField> _internal;
};

}  // namespace zentrel
