#include "app/ui/screens/common_fields.h"

#include <stdexcept>

#include "app/gen_l10n/app_localizations.h"
#include "kdbx/kdbx_entry.h"

namespace zentrel {

namespace {

using Style = FileSourceIconGlyph::Style;

CommonField internalField(const char* name) {
  CommonField f;
  f.key = QString::fromLatin1(name);
  f.displayName = f.key;
  f.icon = {Style::solid, 0xF02B};  // a label
  return f;
}

}  // namespace

kdbx::KdbxKey CommonField::kdbxKey() const { return kdbx::KdbxKey(key); }

std::optional<QString> CommonField::stringValue(const kdbx::KdbxEntry& entry) const {
  const auto value = entry.getString(kdbxKey());
  if (!value) return std::nullopt;
  return value->getText();
}

CommonFields::CommonFields(const AppLocalizations& l10n) {
  CommonField title{QStringLiteral("Title"), l10n.fieldTitle()};
  title.autocorrect = true;
  title.enableSuggestions = true;
  title.textCapitalization = FieldCapitalization::sentences;
  title.icon = {Style::solid, 0xF02B};  // label
  CommonField url{QStringLiteral("URL"), l10n.fieldWebsite()};
  url.keyboardType = FieldKeyboardType::url;
  url.icon = {Style::solid, 0xF0C1};  // link
  CommonField user{QStringLiteral("UserName"), l10n.fieldUserName()};
  user.keyboardType = FieldKeyboardType::emailAddress;
  user.icon = {Style::solid, 0xF2BD};  // account circle
  CommonField password{QStringLiteral("Password"), l10n.fieldPassword(), true};
  password.keyboardType = FieldKeyboardType::visiblePassword;
  password.icon = {Style::solid, 0xF023};  // lock
  CommonField otpAuth{QStringLiteral("OTPAuth"), l10n.fieldTotp(), true};
  otpAuth.icon = {Style::regular, 0xF017};  // clock
  otpAuth.showByDefault = false;
  _fields = {title, url, user, password, otpAuth};
  _internal = {internalField(kTotpSeed), internalField(kTotpSettings), internalField(kOtp)};
}

const CommonField* CommonFields::byKey(const QString& key) const {
  for (const auto& f : _fields) {
    if (f.key.compare(key, Qt::CaseInsensitive) == 0) return &f;
  }
  return nullptr;
}

bool CommonFields::isTotp(const QString& key) {
  for (const char* k : {"OTPAuth", kTotpSeed, kOtp}) {
    if (key.compare(QLatin1String(k), Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

const CommonField& CommonFields::require(const QString& key) const {
  if (const auto* f = byKey(key)) return *f;
  throw std::logic_error("No common field " + key.toStdString());
}

}  // namespace zentrel
