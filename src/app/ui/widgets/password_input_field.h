#pragma once

// A password text field: obscured text, autocorrection and completion off,
// and at its end a reveal toggle ("Reveal password") whose icon is an open
// eye while the text is hidden and a crossed-out eye while it is shown.
// When the field goes, the text typed into it is overwritten, unless someone
// who took it still holds it (that holder wipes it when done).

#include <QLineEdit>

class QAction;

namespace zentrel {

class PasswordInputField : public QLineEdit {
  Q_OBJECT
 public:
  explicit PasswordInputField(const QString& labelText = QString(), QWidget* parent = nullptr);
  // Wipes the typed text (see below).
  ~PasswordInputField() override;

  bool isObscured() const { return _obscured; }
  void setObscured(bool obscured);
  QAction* revealAction() const { return _reveal; }
  const QString& labelText() const { return _labelText; }
  // The field's name, shown while it is empty (a new language's text).
  void setLabelText(const QString& labelText);

 signals:
  void obscuredChanged(bool obscured);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  QString _labelText;
  QAction* _reveal;
  bool _obscured = true;
};

}  // namespace zentrel
