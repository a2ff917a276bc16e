#pragma once

// A header row of the editor screens: a label in the caption style and,
// below it, the value (at most two lines, caption colour); with a tap
// action a small edit icon stands before the texts and the whole row reacts
// to clicks and to Enter/Space.

#include <functional>

#include <QString>
#include <QWidget>

class QLabel;

namespace zentrel {

class EntryMetaInfo : public QWidget {
  Q_OBJECT
 public:
  EntryMetaInfo(QString label, QString value, std::function<void()> onTap = nullptr, QWidget* parent = nullptr);

  QLabel* labelWidget() const { return _label; }
  void setLabel(const QString& label);
  QLabel* valueWidget() const { return _value; }
  bool hasTapAction() const { return static_cast<bool>(_onTap); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* _label;
  QLabel* _value;
  std::function<void()> _onTap;
};

}  // namespace zentrel
