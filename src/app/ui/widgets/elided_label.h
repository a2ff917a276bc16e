#pragma once

#include <QLabel>
#include <QString>

namespace zentrel {

// A one-line label that cuts its text with "…" to its width, never in the
// middle of the shown glyphs, with the full text as tool tip while it is cut.
// It follows its width, its font (a new text scale) and its text, and
// starts at the reading direction's edge.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return _full; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QString _full;
  bool _refreshing = false;
};

}  // namespace zentrel
