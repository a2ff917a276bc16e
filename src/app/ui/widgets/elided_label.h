#pragma once

#include <QLabel>
#include <QString>

namespace zentrel {

// A one-line label that cuts its text with "…" to its width, never in the
// middle of the shown glyphs, with the full text as tool tip while it is cut.
// A text of several lines shows on its one line (its line breaks as
// blanks). It follows its width, its font (a new text scale) and its text, and
// starts at the reading direction's edge. It measures and elides a bounded
// part of its text (a title of megabytes shows at once), and its width
// never follows its text.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return _full; }
  // Where the text is cut (at its end by default).
  void setElideMode(Qt::TextElideMode mode);
  // Whether the tool tip shows the text also while it is not cut (a file's
  // name that the user checks before typing the password for it).
  void setToolTipAlways(bool always);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QString _full;
  Qt::TextElideMode _mode = Qt::ElideRight;
  bool _toolTipAlways = false;
  bool _refreshing = false;
};

// A label of at most a few lines: its text wraps at word boundaries (inside
// a word that is longer than a line), and the last line ends in "…" when
// more would follow; while the text is cut, hovering shows its start as a
// tool tip. text() is the whole text. It lays out a bounded part of its
// text, and its width never follows its text: it takes the width its
// layout gives it and as many lines (up to the most) as the text needs
// there.
class ElidedLinesLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLinesLabel(int maxLines, const QString& text = QString(), QWidget* parent = nullptr);
  int maxLines() const { return _maxLines; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;
  // The lines shown at the label's width (the last one cut with "…" when
  // the text goes on).
  QStringList shownLines() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Lines {
    QStringList lines;
    bool cut = false;
  };
  Lines linesFor(int width) const;
  int textWidth() const;
  int _maxLines;
};

}  // namespace zentrel
