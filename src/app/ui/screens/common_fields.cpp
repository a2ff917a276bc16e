#include "app/ui/screens/common_fields.h"

#include "app/gen_l10n/app_localizations.h"

namespace zentrel {

CommonFields::CommonFields(const AppLocalizations& l10n)
    : _fields{{QStringLiteral("Title"), l10n.fieldTitle(), false},
              {QStringLiteral("UserName"), l10n.fieldUserName(), false},
              {QStringLiteral("Password"), l10n.fieldPassword(), true},
              {QStringLiteral("URL"), l10n.fieldWebsite(), false},
              {QStringLiteral("OTPAuth"), l10n.fieldTotp(), true}} {}

const CommonField* CommonFields::byKey(const QString& key) const {
  for (const auto& f : _fields) {
    if (f.key.compare(key, Qt::CaseInsensitive) == 0) return &f;
  }
  return nullptr;
}

}  // namespace zentrel
