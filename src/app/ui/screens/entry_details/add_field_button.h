#pragma once

// "Add Field" below the field rows: a menu of the standard fields and
// "Custom Field" (which asks for a name); the chosen key goes to the screen,
// which creates the field. Also the prompt for a one-time-password secret.

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ui/widgets/link_button.h"
#include "app/utils/otpauth.h"
#include "kdbx/kdbx_entry.h"

class QMenu;

namespace zentrel {

class AddFieldButton : public LinkButton {
  Q_OBJECT
 public:
  static constexpr const char* kCustomKey = "__custom";

  explicit AddFieldButton(std::function<void(kdbx::KdbxKey)> onAddField, QWidget* parent = nullptr);
  // The menu while it is open (rebuilt on every press).
  QMenu* menu() const { return _menu; }

 private:
  void openMenu();
  QCoro::Task<void> selectCustomKey();

  std::function<void(kdbx::KdbxKey)> _onAddField;
  QMenu* _menu = nullptr;
};

// Asks for a one-time-password secret ("Time Based Authentication"): an
// otpauth URI or Base32 text (either case, blanks and padding optional).
// An unreadable or blank text shows "Invalid key" and asks again; none when
// the prompt is cancelled.
QCoro::Task<std::optional<OtpAuth>> askForTotpSecret(QWidget* context);

// Reads the prompt's answer (FormatException when it is not readable).
OtpAuth cleanOtpCode(const QString& answer);

}  // namespace zentrel
