/*
 * Shows a short note at the bottom of a window, with an optional action button. show replaces any
 * current note, and the constructor builds the widgets, starts the timer and watches the window
 * for resizes. Text flows from _source through retranslate into _text, then showText puts it in
 * the label and place fits the bar to it. The timer, the button and hideCurrent all end in
 * dismiss, which runs once and deletes the bar later.
 */
#include "app/ui/widgets/snack_bar.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/widgets/retranslate.h"

#include <algorithm>
#include <stdexcept>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace zentrel {

namespace {

// Pictographs and what joins them into one emoji.
bool isEmojiPart(char32_t c) { return c >= 0x1F000 || c == 0xFE0F || c == 0x200D || (c >= 0x2600 && c <= 0x27BF); }

}  // namespace

// Text without a catalog function is fixed and stays the same in every language.
QString SnackBar::Text::in(const QObject* context) const {
  if (!_fromCatalog) return _fixed;
  return _fromCatalog(AppLocalizations::of(context));
}

SnackBar::SnackBar(QWidget* window, Text text, std::optional<Action> action, int durationMs)
    : QFrame(window), _source(std::move(text)) {
  setObjectName(QStringLiteral("snackBar"));
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::ButtonText, PrimarySwatch::shade(200));
  setPalette(p);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 8, 8);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("snackBarText"));
  _label->setWordWrap(true);
  layout->addWidget(_label, 1);
  if (action) {
    _actionLabel = action->label;
    _action = new QPushButton(this);
    _action->setObjectName(QStringLiteral("snackBarAction"));
    _action->setFlat(true);
    auto onPressed = action->onPressed;
    connect(_action, &QPushButton::clicked, this, [this, onPressed]() {
      // The bar goes first, so the handler can show a new one; deletion is deferred, so this
      // object still exists during the call.
      dismiss();
      if (onPressed) onPressed();
    });
    layout->addWidget(_action);
  }
  _timer = new QTimer(this);
  _timer->setSingleShot(true);
  connect(_timer, &QTimer::timeout, this, &SnackBar::dismiss);
  // A negative duration counts as 0, which dismisses the bar at the next turn of the event loop.
  _timer->start(std::max(0, durationMs));
  window->installEventFilter(this);
  // The words, now and after each change of language while the note shows.
  followLanguage(this, [this]() { retranslate(); });
  // Qualified because the static show hides the inherited one.
  QFrame::show();
  raise();
}

SnackBar* SnackBar::show(QWidget* context, const Text& text, std::optional<Action> action, int durationMs) {
  QWidget* window = context ? context->window() : nullptr;
  if (!window) throw std::logic_error("No window to show the snack bar in.");
  hideCurrent(window);
  return new SnackBar(window, text, std::move(action), durationMs);
}

void SnackBar::retranslate() {
  _text = _source.in(this);
  if (_action) _action->setText(_actionLabel.in(this));
  showText();
}

void SnackBar::showText() {
  if (_emojiFamily.isEmpty()) {
    _label->setTextFormat(Qt::PlainText);
    _label->setText(_text);
    place();
    return;
  }
  // The emoji font as a fallback of the whole text would lend its wide
  // blanks to every word; only the emoji runs are set in it.
  QString html;
  // Tracks whether a span is open, so neighbouring emoji code points share one. The loop goes by
  // code point, since a pictograph above U+FFFF takes two QChars.
  bool inEmoji = false;
  const QList<uint> codePoints = _text.toUcs4();
  for (const uint cp : codePoints) {
    const char32_t c = cp;
    const bool emoji = isEmojiPart(c);
    if (emoji != inEmoji) {
      html += emoji ? QStringLiteral("<span style=\"font-family:'%1'\">").arg(_emojiFamily.toHtmlEscaped())
                    : QStringLiteral("</span>");
      inEmoji = emoji;
    }
    html += c == U'\n' ? QStringLiteral("<br>") : QString::fromUcs4(&c, 1).toHtmlEscaped();
  }
  // Text that ends in an emoji leaves its span open.
  if (inEmoji) html += QStringLiteral("</span>");
  _label->setTextFormat(Qt::RichText);
  _label->setText(html);
  place();
}

SnackBar* SnackBar::current(const QWidget* context) {
  const QWidget* window = context ? context->window() : nullptr;
  if (!window) return nullptr;
  for (auto* bar : window->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Skips a bar whose dismissal has begun, which also lets the loop in hideCurrent end.
    if (!bar->_dismissed) return bar;
  }
  return nullptr;
}

void SnackBar::hideCurrent(const QWidget* context) {
  while (SnackBar* bar = current(context)) bar->dismiss();
}

void SnackBar::setEmojiFamily(const QString& family) {
  _emojiFamily = family;
  showText();
}

void SnackBar::dismiss() {
  if (_dismissed) return;
  _dismissed = true;
  _timer->stop();
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  hide();
  // Detached at once so the window no longer lists it as a child; deletion waits because the call
  // may come from the bar's own button or timer.
  setParent(nullptr);
  emit dismissed();
  deleteLater();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

void SnackBar::place() {
  QWidget* window = parentWidget();
  if (!window) return;
  // Leaves 16 pixels on each side within limits: a window of 400 gives 368, one of 1000 gives 560,
  // one of 100 gives 120.
  const int width = std::max(120, std::min(window->width() - 32, 560));
  setFixedWidth(width);
  // The width must be fixed first, as the wrapped label's height depends on it.
  adjustSize();
  move((window->width() - this->width()) / 2, window->height() - height() - 16);
}

}  // namespace zentrel
