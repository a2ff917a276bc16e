#pragma once

// The app bar of the password list in search mode: a back arrow that leaves
// search mode and the one-line search field; each change of the field's
// text runs the search of the list's state.

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace zentrel::password_list {

class EntryListState;

class SearchAppBar : public QWidget {
  Q_OBJECT
 public:
  SearchAppBar(EntryListState* state, QWidget* parent = nullptr);

  QLineEdit* field() const { return _field; }
  QToolButton* backButton() const { return _back; }
  // Selects the whole search text.
  void selectAllFilter();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyLook();

  QPointer<EntryListState> _state;
  QToolButton* _back;
  QLineEdit* _field;
  bool _applyingLook = false;
};

}  // namespace zentrel::password_list
