/*
 * Builds the button that offers new fields for an entry, and the prompts behind it. A click
 * rebuilds the menu; a listed field hands its key straight to the callback, while the custom item
 * first asks for a name in a coroutine. The TOTP prompt is a separate free function that repeats
 * until the answer parses, the user gives none or its widget is gone. Both prompts outlive the
 * call that started them, so they hold their widget through a QPointer and test it after waiting.
 */
#include "app/ui/screens/entry_details/add_field_button.h"

#include <QCoreApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QPointer>

#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/text_direction.h"
#include "app/utils/base32.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

AddFieldButton::AddFieldButton(std::function<void(kdbx::KdbxKey)> onAddField, QWidget* parent)
    : LinkButton(QString(), parent, IconGlyph{IconGlyph::Style::solid, 0xF055}), _onAddField(std::move(onAddField)) {
  setObjectName(QStringLiteral("addFieldButton"));
  followLanguage(this, [this]() { setText(AppLocalizations::of(this).entryAddField()); });
  _menu = new QMenu(this);
  _menu->setObjectName(QStringLiteral("addFieldMenu"));
  connect(this, &QPushButton::clicked, this, &AddFieldButton::openMenu);
}

void AddFieldButton::openMenu() {
  // Clearing deletes the actions the menu owns along with their connections, so repeated openings
  // don't pile up items.
  _menu->clear();
  const auto& l10n = AppLocalizations::of(this);
  std::optional<CommonFields> fields;
  if (auto* nav = Navigator::maybeOf(this)) {
    if (auto f = nav->scope().tryGet<CommonFields>()) fields.emplace(*f);
  }
  // Without a navigator or a registered list, the fields are built from the current texts.
  if (!fields) fields.emplace(l10n);
  for (const CommonField& f : fields->fields()) {
    QAction* a = _menu->addAction(IconFont::icon(f.icon), f.displayName);
    a->setObjectName(f.key);
    // Captured by value below, because `f` belongs to a local list that ends with this method.
    const kdbx::KdbxKey key(f.key);
    connect(a, &QAction::triggered, this, [this, key]() {
      if (_onAddField) _onAddField(key);
    });
  }
  QAction* custom = _menu->addAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF02B}),
                                     l10n.entryCustomField());
  custom->setObjectName(QString::fromLatin1(kCustomKey));
  connect(custom, &QAction::triggered, this, [this]() { fireAndForget(selectCustomKey()); });
  _menu->setActiveAction(custom);
  popupBelow(_menu, this, height(), custom);
}

QCoro::Task<void> AddFieldButton::selectCustomKey() {
  QPointer<AddFieldButton> self(this);
  const auto& l10n = AppLocalizations::of(this);
  SimplePromptDialog prompt;
  prompt.title = l10n.entryCustomFieldTitle();
  prompt.labelText = l10n.entryCustomFieldInputLabel();
  auto asking = prompt.show(this);
  const std::optional<QString> name = co_await asking;
  // The button may have been destroyed while the dialog was open, so `self` is tested before any
  // member is touched. No answer and an empty name both add nothing.
  if (!self || !name || name->isEmpty()) co_return;
  if (self->_onAddField) self->_onAddField(kdbx::KdbxKey(*name));
}

OtpAuth cleanOtpCode(const QString& answer) {
  if (answer.startsWith(QLatin1String("otpauth://"))) return OtpAuth::fromUri(answer);
  QString text = answer;
  text.remove(QRegularExpression(QStringLiteral("\\s")));
  // Thrown so that a blank answer counts as invalid and is asked again, unlike a dismissed prompt.
  // Spaces inside a key are fine: "JBSW Y3DP" becomes "JBSWY3DP", which decodes to 5 bytes.
  if (text.isEmpty()) throw kdbx::FormatException(QStringLiteral("Empty secret"));
  OtpAuth auth;
  auth.secret = Base32::decode(text);
  // Only the secret's length is logged, not its content.
  entryDetailsLogger().fine(QStringLiteral("Got totp secret with ") + QString::number(auth.secret.size()) +
                            QStringLiteral(" bytes."));
  return auth;
}

QCoro::Task<std::optional<OtpAuth>> askForTotpSecret(QWidget* context) {
  QPointer<QWidget> ctx(context);
  while (ctx) {
    SimplePromptDialog prompt;
    prompt.title = QStringLiteral("Time Based Authentication");
    prompt.hintText = QStringLiteral("Please enter time based key.");
    auto asking = prompt.show(ctx);
    const std::optional<QString> answer = co_await asking;
    if (!answer || !ctx) co_return std::nullopt;
    try {
      co_return cleanOtpCode(*answer);
    } catch (const std::exception&) {
      entryDetailsLogger().warning(QStringLiteral("Invalid base32 code?"));
    }
    auto alert = DialogUtils::showSimpleAlertDialog(
        ctx, QStringLiteral("Invalid key"),
        QStringLiteral("Given input is not a valid base32 TOTP code. Please verify your input."),
        QStringLiteral("totpInvalidKey"));
    // Waits for the alert before prompting again; the loop condition then rechecks the widget.
    co_await alert;
  }
  co_return std::nullopt;
}

}  // namespace zentrel
