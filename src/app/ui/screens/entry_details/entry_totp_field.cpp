/*
 * Shows a one-time code worked out anew every second from the entry's stored field, with a ring
 * for the time left. init() has the base class build the row, fills it once and then starts the
 * timer; each tick runs updateOtp(), which keeps the result in the row's members and shows either
 * the code or an error line. Copying takes the code kept by the latest tick, while the raw-data
 * action reads the stored text again. The display widgets must exist before the first updateOtp(),
 * which uses them unchecked.
 */
#include "app/ui/screens/entry_details/entry_totp_field.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/ui/navigation/scope.h"
#include "app/ui/widgets/icon_font.h"
#include "base/logging.h"

namespace zentrel {

namespace {
// Diameter of the ring in pixels. The layout's left margin is built from it: the ring spans x 4 to
// 26 and the labels start at 34.
constexpr int kRing = 22;
}

OtpFieldEntryEditor::OtpFieldEntryEditor(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("otpDisplay"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kRing + 12, 2, 4, 2);
  _title = new QLabel(QStringLiteral("One Time Token"), this);
  _title->setObjectName(QStringLiteral("otpTitle"));
  _title->setEnabled(false);
  _code = new QLabel(this);
  _code->setObjectName(QStringLiteral("otpCode"));
  _code->setAlignment(Qt::AlignCenter);
  QFont f = AppFonts::monospace();
  f.setPointSizeF(font().pointSizeF() * 1.5);
  f.setBold(true);
  _code->setFont(f);
  layout->addWidget(_title);
  layout->addWidget(_code);
}

void OtpFieldEntryEditor::setValues(const QString& code, int elapsed, int period) {
  _code->setText(code);
  // The cast keeps the division from being done in integers, where 12 / 30 would be 0; here it
  // leaves 0.6. A period of zero or less gives an empty ring instead of a division by zero.
  _remaining = period > 0 ? 1.0 - static_cast<double>(elapsed) / period : 0.0;
  update();
}

void OtpFieldEntryEditor::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF ring(4, (height() - kRing) / 2.0, kRing, kRing);
  p.setPen(QPen(palette().color(QPalette::Mid), 3));
  p.drawEllipse(ring);
  p.setPen(QPen(palette().color(QPalette::Highlight), 3));
  // Qt counts arc angles in sixteenths of a degree, from three o'clock and counter-clockwise. The
  // arc starts at the top (90 * 16); with half the period left it spans 2880, that is 180 degrees.
  p.drawArc(ring, 90 * 16, static_cast<int>(_remaining * 360 * 16));
}

EntryTotpField::EntryTotpField(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey fieldKey,
                               std::optional<CommonField> commonField, std::function<void()> onChangedKey,
                               EntryFieldForm* form, QWidget* parent)
    : EntryField(scope, std::move(entry), std::move(fieldKey), std::move(commonField), std::move(onChangedKey), form,
                 parent) {
  auto clock = scope.tryGet<OtpClock>();
  // A clock found in the scope counts only if it is set; otherwise the row runs on the system
  // clock.
  _clock = clock && *clock ? *clock : systemOtpClock();
}

QWidget* EntryTotpField::buildCustomDisplay() {
  _stack = new QWidget(this);
  auto* layout = new QVBoxLayout(_stack);
  layout->setContentsMargins(0, 0, 0, 0);
  _display = new OtpFieldEntryEditor(_stack);
  _errorLabel = new QLabel(_stack);
  _errorLabel->setObjectName(QStringLiteral("otpError"));
  _errorLabel->setWordWrap(true);
  _errorLabel->hide();
  layout->addWidget(_display);
  layout->addWidget(_errorLabel);
  return _stack;
}

void EntryTotpField::init() {
  EntryField::init();
  // Filled before the timer starts, as the first tick comes only after a full second.
  updateOtp();
  _timer = new QTimer(this);
  _timer->setObjectName(QStringLiteral("otpTimer"));
  _timer->setInterval(1000);
  connect(_timer, &QTimer::timeout, this, &EntryTotpField::updateOtp);
  _timer->start();
}

void EntryTotpField::updateOtp() {
  // The row reads the field at every tick; what it read is logged once, when
  // the field or its settings changed (values are never changed in place).
  const auto value = fieldValue();
  const auto settings = _entry->getString(kdbx::KdbxKey(QString::fromLatin1(kTotpSettingsKey)));
  // _read tells the first tick apart: a missing field equals the initial null values, and without
  // the flag its first failure would never be logged.
  const bool quiet = _read && value == _readValue && settings == _readSettings;
  _read = true;
  _readValue = value;
  _readSettings = settings;
  OtpDisplay shown;
  try {
    // Qualified, because the plain name would find this class's own method.
    shown = zentrel::updateOtp(*_entry, _fieldKey.key(), _clock, _period, quiet);
  } catch (const std::exception&) {
    // Whatever else goes wrong while reading or computing: the row says so
    // and tries again at the next tick.
    if (!quiet) {
      entryDetailsLogger().severe(QStringLiteral("Error while decoding otpauth url (") + _fieldKey.key() +
                                  QLatin1Char(')'));
    }
    shown = OtpDisplay{};
    // The last known period is carried over, so a failed tick does not replace it with the default
    // of a fresh result.
    shown.period = _period;
    shown.errorText = QStringLiteral("Error generating token Unable to read the one-time password.");
  }
  _currentCode = shown.code;
  _errorMessage = shown.errorText;
  _elapsed = shown.elapsedSeconds;
  _period = shown.period;
  // Exactly one of the two is visible, so an old code never stands beside an error.
  _display->setVisible(!_errorMessage);
  _errorLabel->setVisible(_errorMessage.has_value());
  if (_errorMessage) {
    _errorLabel->setText(*_errorMessage);
  } else {
    _display->setValues(_currentCode, _elapsed, _period);
  }
}

std::optional<QString> EntryTotpField::valueCurrent() const {
  const auto value = fieldValue();
  return value ? value->getText() : QString();
}

QCoro::Task<bool> EntryTotpField::copyValue() {
  entryDetailsLogger().finer(QStringLiteral("Copying OTP value."));
  triggerHighlight();
  if (auto a = _scope.tryGet<Analytics>()) a->events().trackCopyField(_fieldKey.key());
  // Copies the code as the last tick left it, without computing a new one, and marks it secret.
  auto put = putOnClipboard(_currentCode, true);
  co_await put;
  co_return true;
}

std::vector<EntryField::MenuEntry> EntryTotpField::buildMenuEntries() const {
  std::vector<MenuEntry> out;
  for (MenuEntry e : EntryField::buildMenuEntries()) {
    // Of the base row's actions only copy and delete are kept. Their separators are cleared too,
    // since the groups they divided are gone.
    if (e.action != EntryAction::copy && e.action != EntryAction::delete_) continue;
    e.separatorBefore = false;
    out.push_back(e);
  }
  out.push_back({EntryAction::copyRawData, QStringLiteral("Copy Secret")});
  return out;
}

QCoro::Task<void> EntryTotpField::handleMenuEntrySelected(EntryAction action) {
  // Handled here because it puts the stored secret on the clipboard, not the current code; all
  // other actions go to the base class.
  if (action == EntryAction::copyRawData) {
    auto put = putOnClipboard(valueCurrent().value_or(QString()), true);
    co_await put;
    co_return;
  }
  auto base = EntryField::handleMenuEntrySelected(action);
  co_await base;
}

}  // namespace zentrel
