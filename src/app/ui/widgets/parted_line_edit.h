#pragma once

// A one-line field for a text that may be long (a database's or a field's
// name from a file, of megabytes): laying out a megabyte on every key and
// every blink of the cursor would stop the window, so a text longer than a
// part is edited in parts, as the entry page edits a long value. The field
// holds one part of at most kPartChars characters; a bar below it tells
// which characters it holds ("Characters 1–16,384 of 1,048,576") and moves
// to the part before or after ("Previous part", "Next part"); what is typed
// into a part stays when the bar moves on. value() is the text with the
// user's edits and every other character as it was.

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zentrel {

// What the bar under a parted field says of the part it holds: the
// characters [start, start + length) of a text of `total` characters, or
// where an emptied part stands.
QString partLabelText(qsizetype start, qsizetype length, qsizetype total);

// The whole value with its part at `start` (`length` characters long) as the
// editor now holds it: the whole itself (shared, not copied) where the part
// is unchanged.
QString wholeWithPart(const QString& whole, qsizetype start, qsizetype length, const QString& part);

// The bar under a field that edits a long text in parts (this field, the
// entry page's values): which characters the part holds, and the buttons to
// the parts before and after it. Its buttons never take Return from a
// dialog's default button.
class PartBar : public QWidget {
  Q_OBJECT
 public:
  explicit PartBar(QWidget* parent);
  // The part [start, start + length) of a text of `total` characters, and
  // whether parts stand before and after it.
  void showPart(qsizetype start, qsizetype length, qsizetype total, bool before, bool after);
  QLabel* label() const { return _label; }
  QPushButton* previous() const { return _previous; }
  QPushButton* next() const { return _next; }

 private:
  QLabel* _label;
  QPushButton* _previous;
  QPushButton* _next;
};

class PartedLineEdit : public QWidget {
  Q_OBJECT
 public:
  // The characters of a part, as on the entry page.
  static constexpr qsizetype kPartChars = 16 * 1024;

  explicit PartedLineEdit(const QString& value = QString(), QWidget* parent = nullptr);

  // Edits this text from its start (a long one from its first part).
  void setValue(const QString& value);
  // The text with the edits made to it (the whole text, not only the part
  // in the field).
  QString value() const;

  // The line edit that holds the text or the part being edited.
  QLineEdit* field() const { return _field; }
  // Whether the field holds one part of a long text, and where that part
  // starts in it.
  bool showsPart() const { return _parted; }
  qsizetype partStart() const { return _partStart; }
  QWidget* partBar() const { return _partBar; }
  QLabel* partLabel() const { return _partBar->label(); }
  // Moves the field to the part after (before) the one it holds.
  void showNextPart();
  void showPreviousPart();

 private:
  void showPart(qsizetype start, qsizetype end);
  // The edits of the part in the field, into the whole text.
  void keepPartEdits();
  qsizetype partEndAfter(qsizetype start) const;
  void updatePartBar();

  QLineEdit* _field;
  PartBar* _partBar;
  // A long text as edited: the part in the field replaces
  // [_partStart, _partStart + _partLength) of it.
  QString _whole;
  qsizetype _partStart = 0;
  qsizetype _partLength = 0;
  bool _parted = false;
};

}  // namespace zentrel
