#pragma once

// The in-app file browser of the mobile local-file flow: a tree of one folder
// (it cannot be left upwards) that shows sub-folders and only the files with
// the given extensions. A file is chosen with "Select" or a double click; the
// dialog route "/dialog/filesystemPicker" answers its absolute path.

#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"

class QFileSystemModel;
class QPushButton;
class QTreeView;

namespace zentrel {

class FilesystemPickerDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/filesystemPicker";

  // `extensions` with their dot, for example ".kdbx".
  FilesystemPickerDialog(QString rootDirectory, QStringList extensions, QWidget* parent = nullptr);

  static RoutePtr route(QString rootDirectory, QStringList extensions);
  // Shows the browser and completes with the chosen file, or none when it was closed.
  static QCoro::Task<std::optional<QString>> pick(QWidget* context, QString rootDirectory, QStringList extensions);

  const QString& rootDirectory() const { return _root; }
  QFileSystemModel* model() const { return _model; }
  QTreeView* view() const { return _view; }
  // The file the current row stands for, when it is one the browser offers.
  std::optional<QString> currentFile() const;
  // Chooses the file (as "Select" does); false for anything it does not offer.
  bool choose(const QString& path);

 private:
  bool offers(const QString& path) const;
  void finishWith(const QString& path);

  QString _root;
  QStringList _extensions;
  QFileSystemModel* _model;
  QTreeView* _view;
  QPushButton* _select;
};

}  // namespace zentrel
