#pragma once

// The table of the standard entry fields with the labels of one catalog.
// The database screens add keyboard types and icons to it.

#include <vector>

#include <QString>

namespace zentrel {

class AppLocalizations;

struct CommonField {
  QString key;  // "Title", "UserName", "Password", "URL", "OTPAuth"
  QString displayName;
  bool protect = false;
};

class CommonFields {
 public:
  // No side effects; the root view makes one per locale.
  explicit CommonFields(const AppLocalizations& l10n);
  const std::vector<CommonField>& fields() const { return _fields; }
  const CommonField* byKey(const QString& key) const;

 private:
  std::vector<CommonField> _fields;
};

}  // namespace zentrel
