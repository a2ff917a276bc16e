#pragma once

// The save-as button: opens the sheet "/dialog/saveAs" of target rows (a
// local file when `includeLocal`, then one row per cloud storage provider of
// the registry, in its order). A row that got a new place closes the sheet
// and hands the pending save to `onSave`; the owner decides how to wait for
// it. Without a label the button shows the overflow glyph.

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QString>
#include <QToolButton>
#include <qcoro/qcorotask.h>

#include "app/bloc/kdbx_bloc.h"

class QFrame;
class QVBoxLayout;

namespace zentrel {

class SaveFileAs;

class SaveFileAsDialogButton : public QToolButton {
  Q_OBJECT
 public:
  static constexpr const char* kSheetRouteName = "/dialog/saveAs";
  using OnSave = std::function<void(QCoro::Task<KdbxOpenedFile> pendingSave)>;

  SaveFileAsDialogButton(KdbxOpenedFile file, std::optional<QString> label, OnSave onSave, bool includeLocal,
                         QWidget* parent = nullptr);

  // Opens the sheet; completes when it has closed.
  QCoro::Task<void> showBottomModal();

 private:
  // The sheet's rows, made anew for each sheet.
  std::vector<SaveFileAs*> getItems(QWidget* parent);

  KdbxOpenedFile _file;
  OnSave _onSave;
  bool _includeLocal;
};

// The sheet: a frameless dialog at the window's bottom edge, 0.3 of its
// height at first and dragged by its handle between 0.25 and 0.6.
class SaveFileAsSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr double kInitialFraction = 0.3;
  static constexpr double kMinFraction = 0.25;
  static constexpr double kMaxFraction = 0.6;

  explicit SaveFileAsSheet(QWidget* parent = nullptr);
  void addRow(QWidget* row);
  std::vector<SaveFileAs*> rows() const;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place(int height);

  QFrame* _handle;
  QVBoxLayout* _rows;
  int _dragStartY = -1;
  int _dragStartHeight = 0;
};

}  // namespace zentrel
