#pragma once

// The chooser of the mobile local-file flow, shown as a sheet at the bottom
// of the window ("/openfileLocal/chooser"): a database of the application's
// documents folder (the in-app browser) or any document through the
// system's picker. The sheet stays open beneath the screens its rows push
// (hidden while they cover it).

#include <functional>

#include <QDialog>
#include <QPushButton>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icon_font.h"

class QLabel;

namespace zentrel {

// A row of the sheet: icon, title, subtitle; the whole row reacts to a click.
class SheetRow : public QPushButton {
  Q_OBJECT
 public:
  SheetRow(const QIcon& icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QString title() const;
  QString subtitle() const;
  void setTexts(const QString& title, const QString& subtitle);

 private:
  QLabel* _title;
  QLabel* _subtitle;
};

class OpenFileBottomSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/openfileLocal/chooser";
  using Action = std::function<QCoro::Task<void>()>;

  // `openDocumentPicker`: the flow of the system's picker (the second row).
  OpenFileBottomSheet(Action openDocumentPicker, QWidget* parent = nullptr);

  static RoutePtr route(Action openDocumentPicker);

  // The first row: a database of the documents folder, picked in the in-app browser.
  QCoro::Task<void> openInternalFile();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Visible only while it is the topmost route.
  void followRoutes();

  Action _openDocumentPicker;
};

}  // namespace zentrel
