/*
 * Edits a long string in a single-line field, one part at a time. A value longer than kPartChars
 * is held in _whole, with _partStart and _partLength marking the stretch the field shows; a
 * shorter one lives in the field alone. Edits stay in the field until keepPartEdits writes them
 * into _whole before another part is shown, while value() joins the two on demand without changing
 * either. The PartBar shows the position and its buttons move between parts.
 */
#include "app/ui/widgets/parted_line_edit.h"

#include <limits>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/ui/widgets/bounded_text.h"

namespace zentrel {

// Replaces the stretch at start, which must lie within whole: "abcdef" with start 2, length 2 and
// part "XYZ" gives "abXYZef". An unchanged part returns whole itself, which shares its data
// instead of building a new string.
QString wholeWithPart(const QString& whole, qsizetype start, qsizetype length, const QString& part) {
  const QStringView view(whole);
  if (view.mid(start, length) == part) return whole;
  QString out;
  out.reserve(whole.size() - length + part.size());
  out.append(view.left(start));
  out.append(part);
  out.append(view.mid(start + length));
  return out;
}

// start counts from 0, the label from 1: start 100 and length 50 of 400 read "Characters 101–150
// of 400".
QString partLabelText(qsizetype start, qsizetype length, qsizetype total) {
  const QLocale locale;
  if (length > 0) {
    return QStringLiteral("Characters %1\u2013%2 of %3")
        .arg(locale.toString(start + 1), locale.toString(start + length), locale.toString(total));
  }
  if (total == 0) return QStringLiteral("Empty part: the value is empty");
  if (start == 0) return QStringLiteral("Empty part, before character 1 of %1").arg(locale.toString(total));
  return QStringLiteral("Empty part, after character %1 of %2").arg(locale.toString(start), locale.toString(total));
}

PartBar::PartBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("valueParts"));
  auto* bar = new QHBoxLayout(this);
  bar->setContentsMargins(0, 0, 0, 0);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("valuePartLabel"));
  _label->setWordWrap(true);
  setThemeColor(_label, ThemeColor::caption);
  bar->addWidget(_label, 1);
  _previous = new QPushButton(QStringLiteral("Previous part"), this);
  _previous->setObjectName(QStringLiteral("previousValuePart"));
  _next = new QPushButton(QStringLiteral("Next part"), this);
  _next->setObjectName(QStringLiteral("nextValuePart"));
  for (QPushButton* button : {_previous, _next}) {
    // Buttons in a QDialog are auto-default, so Return in the field could otherwise switch the
    // part.
    button->setAutoDefault(false);
    bar->addWidget(button);
  }
}

void PartBar::showPart(qsizetype start, qsizetype length, qsizetype total, bool before, bool after) {
  _label->setText(partLabelText(start, length, total));
  _previous->setEnabled(before);
  _next->setEnabled(after);
}

PartedLineEdit::PartedLineEdit(const QString& value, QWidget* parent)
    : QWidget(parent), _field(new QLineEdit(this)), _partBar(new PartBar(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  _field->setObjectName(QStringLiteral("field"));
  // Nothing typed or pasted is cut by the field's own limit.
  _field->setMaxLength(std::numeric_limits<int>::max());
  layout->addWidget(_field);

  connect(_partBar->previous(), &QPushButton::clicked, this, &PartedLineEdit::showPreviousPart);
  connect(_partBar->next(), &QPushButton::clicked, this, &PartedLineEdit::showNextPart);
  // textEdited fires for the user's edits but not for setText, so setValue and showPart update the
  // bar themselves.
  connect(_field, &QLineEdit::textEdited, this, [this]() { updatePartBar(); });
  layout->addWidget(_partBar);
  setFocusProxy(_field);
  setValue(value);
}

void PartedLineEdit::setValue(const QString& value) {
  // Decided only here: a value of exactly kPartChars is not parted, and a parted one stays so even
  // if edits shorten it, until the next setValue.
  if (value.size() > kPartChars) {
    _whole = value;
    _parted = true;
    showPart(0, partEndAfter(0));
  } else {
    _whole = QString();
    _parted = false;
    _partStart = 0;
    _partLength = 0;
    _field->setText(value);
    updatePartBar();
  }
}

QString PartedLineEdit::value() const {
  const QString part = _field->text();
  if (!_parted) return part;
  return wholeWithPart(_whole, _partStart, _partLength, part);
}

void PartedLineEdit::showPart(qsizetype start, qsizetype end) {
  _partStart = start;
  _partLength = end - start;
  _field->setText(_whole.mid(start, _partLength));
  updatePartBar();
}

void PartedLineEdit::keepPartEdits() {
  if (!_parted) return;
  const QString part = _field->text();
  if (QStringView(_whole).mid(_partStart, _partLength) == part) return;
  // value() cuts out the old stretch by the old _partLength, so the length may change only
  // afterwards. If a part of 100 grew to 103, the next part then starts 103 after _partStart.
  _whole = value();
  _partLength = part.size();
}

qsizetype PartedLineEdit::partEndAfter(qsizetype start) const {
  if (_whole.size() - start <= kPartChars) return _whole.size();
  return bounded_text::cutBefore(_whole, start + kPartChars);
}

void PartedLineEdit::showNextPart() {
  if (!_parted) return;
  keepPartEdits();
  // Computed after keepPartEdits, since an edit may have moved the end of this part.
  const qsizetype start = _partStart + _partLength;
  if (start >= _whole.size()) return;
  showPart(start, partEndAfter(start));
  _field->setCursorPosition(0);
  _field->setFocus(Qt::OtherFocusReason);
}

void PartedLineEdit::showPreviousPart() {
  if (!_parted) return;
  keepPartEdits();
  if (_partStart <= 0) return;
  const qsizetype end = _partStart;
  // Measured backwards from the current start, so after edits the parts need not have the same
  // borders as on the way forward.
  const qsizetype start = end <= kPartChars ? 0 : bounded_text::cutAfter(_whole, end - kPartChars);
  showPart(start, end);
  _field->end(false);
  _field->setFocus(Qt::OtherFocusReason);
}

void PartedLineEdit::updatePartBar() {
  _partBar->setVisible(_parted);
  if (!_parted) return;
  const qsizetype part = _field->text().size();
  // _whole still holds the unedited part, so its recorded length is swapped for the field's: 1000
  // characters with a part of 100 edited to 103 give 1003. Whether more follows is judged by the
  // recorded length, which matches _whole.
  _partBar->showPart(_partStart, part, _whole.size() - _partLength + part, _partStart > 0,
                     _partStart + _partLength < _whole.size());
}

}  // namespace zentrel
