#include "app/ui/widgets/password_input_field.h"

#include <QAction>
#include <QEvent>

#include "app/gen_l10n/app_localizations.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/text_direction.h"
#include "base/secret_wipe.h"

namespace zentrel {

PasswordInputField::PasswordInputField(const QString& labelText, QWidget* parent)
    : QLineEdit(parent), _labelText(labelText), _reveal(new QAction(this)) {
  setObjectName(QStringLiteral("passwordInputField"));
  _reveal->setObjectName(QStringLiteral("revealPassword"));
  if (!labelText.isEmpty()) setLabelText(labelText);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  addAction(_reveal, QLineEdit::TrailingPosition);
  // The dots start at the reading direction's edge, away from the eye,
  // whatever the typed letters are.
  setAlignment(leadingEdge(this) | Qt::AlignVCenter);
  connect(_reveal, &QAction::triggered, this, [this]() { setObscured(!_obscured); });
  refresh();
}

PasswordInputField::~PasswordInputField() {
  // Nobody hears of this last change: the form around the field is going.
  blockSignals(true);
  setEchoMode(QLineEdit::Password);
  QString typed = text();
  // Emptied, the field lets go of its buffer (the removal copies it away
  // from `typed`), and `typed` holds it alone unless someone took the text.
  clear();
  wipeText(typed);
}

void PasswordInputField::setLabelText(const QString& labelText) {
  _labelText = labelText;
  setPlaceholderText(labelText);
  setAccessibleName(labelText);
}

void PasswordInputField::setObscured(bool obscured) {
  if (_obscured == obscured) return;
  _obscured = obscured;
  refresh();
  emit obscuredChanged(_obscured);
}

void PasswordInputField::refresh() {
  setEchoMode(_obscured ? QLineEdit::Password : QLineEdit::Normal);
  _reveal->setIcon(IconFont::icon(_obscured ? AppIcon::eye : AppIcon::eyeSlash));
  QString tip = QStringLiteral("Reveal password");
  try {
    tip = AppLocalizations::of(this).passwordPlainText();
  } catch (const LocalizationsNotInstalledError&) {
  }
  _reveal->setToolTip(tip);
  _reveal->setText(tip);
}

void PasswordInputField::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
  if (event->type() == QEvent::LayoutDirectionChange) setAlignment(leadingEdge(this) | Qt::AlignVCenter);
}

}  // namespace zentrel
