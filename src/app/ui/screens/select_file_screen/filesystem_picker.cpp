/*
 * Lets the user pick one file with a wanted extension from a folder tree. The file system model
 * filters what the tree shows, while offers repeats the test on each concrete path before it can
 * be chosen. Select, double click and choose all end in finishWith, which pops the dialog's route
 * with the path. pick wraps the round trip for callers: it pushes the route, waits for it to end
 * and turns the result into an optional path.
 */
#include "app/ui/screens/select_file_screen/filesystem_picker.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace zentrel {

// The root is made absolute once, because offers compares absolute paths against it as plain text.
FilesystemPickerDialog::FilesystemPickerDialog(QString rootDirectory, QStringList extensions, QWidget* parent)
    : QDialog(parent),
      _root(QFileInfo(rootDirectory).absoluteFilePath()),
      _extensions(std::move(extensions)),
      _model(new QFileSystemModel(this)),
      _view(new QTreeView(this)) {
  setObjectName(QStringLiteral("filesystemPicker"));
  setWindowTitle(QFileInfo(_root).fileName());
  resize(480, 520);

  QStringList filters;
  // Turns each extension into a wildcard, so .kdbx becomes *.kdbx.
  for (const QString& ext : _extensions) filters << QStringLiteral("*") + ext;
  _model->setReadOnly(true);
  // AllDirs exempts folders from the name filters; with plain Dirs, a folder not named like a
  // wanted file would vanish and could not be opened.
  _model->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
  _model->setNameFilters(filters);
  _model->setNameFilterDisables(false);  // hide the other files instead of greying them
  _model->setRootPath(_root);

  _view->setObjectName(QStringLiteral("filesystemPickerTree"));
  _view->setModel(_model);
  // Without this the view would start at the model's top instead of at the chosen folder, since
  // setRootPath alone does not move the view.
  _view->setRootIndex(_model->index(_root));
  _view->setHeaderHidden(true);
  // Column 0 holds the name; size, type and date are hidden.
  for (int column = 1; column < _model->columnCount(); ++column) _view->hideColumn(column);
  _view->setSelectionMode(QAbstractItemView::SingleSelection);

  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(_root, this);
  title->setObjectName(QStringLiteral("filesystemPickerRoot"));
  title->setWordWrap(true);
  layout->addWidget(title);
  layout->addWidget(_view, 1);
  auto* buttons = new QDialogButtonBox(this);
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("filesystemPickerCancel"));
  _select = buttons->addButton(QStringLiteral("Select"), QDialogButtonBox::AcceptRole);
  _select->setObjectName(QStringLiteral("filesystemPickerSelect"));
  // Disabled until the current row is a file that can be chosen; the handler of currentChanged
  // below keeps it in step.
  _select->setEnabled(false);
  layout->addWidget(buttons);

  connect(cancel, &QPushButton::clicked, this, [this]() { reject(); });
  connect(_select, &QPushButton::clicked, this, [this]() {
    if (const auto file = currentFile()) finishWith(*file);
  });
  // Must follow setModel, which gives the view a new selection model; a connection made earlier
  // would listen to the old one.
  connect(_view->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this]() { _select->setEnabled(currentFile().has_value()); });
  // A double click on a folder fails the test in offers and is left to the tree, which expands it.
  connect(_view, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    const QString path = _model->filePath(index);
    if (offers(path)) finishWith(path);
  });
}

bool FilesystemPickerDialog::offers(const QString& path) const {
  const QFileInfo info(path);
  if (!info.isFile()) return false;
  // Only below the root: the browser cannot be left upwards.
  const QString absolute = info.absoluteFilePath();
  // The added slash keeps out siblings with the same beginning: for the root /docs, /docs/a.kdbx
  // passes and /docs2/a.kdbx does not.
  if (!absolute.startsWith(_root + QLatin1Char('/'))) return false;
  for (const QString& ext : _extensions) {
    // A suffix test that ignores case, so A.KDBX matches .kdbx. With no extensions the loop never
    // matches and no file is offered.
    if (info.fileName().endsWith(ext, Qt::CaseInsensitive)) return true;
  }
  return false;
}

std::optional<QString> FilesystemPickerDialog::currentFile() const {
  const QModelIndex index = _view->currentIndex();
  if (!index.isValid()) return std::nullopt;
  const QString path = _model->filePath(index);
  if (!offers(path)) return std::nullopt;
  return QFileInfo(path).absoluteFilePath();
}

// Tests first, so a refused path leaves the dialog open and unchanged.
bool FilesystemPickerDialog::choose(const QString& path) {
  if (!offers(path)) return false;
  finishWith(QFileInfo(path).absoluteFilePath());
  return true;
}

void FilesystemPickerDialog::finishWith(const QString& path) {
  // Only a dialog that the navigator knows as a route can carry the path as a result; shown by
  // itself it merely closes as accepted.
  if (auto* nav = Navigator::maybeOf(this); nav && nav->routeOf(this)) {
    nav->popRouteOf(this, path);
  } else {
    accept();
  }
}

RoutePtr FilesystemPickerDialog::route(QString rootDirectory, QStringList extensions) {
  return Route::dialog(QString::fromLatin1(kRouteName), [rootDirectory, extensions](const Scope&, QWidget* parent) {
    return new FilesystemPickerDialog(rootDirectory, extensions, parent);
  });
}

// The parameters are taken by value because a coroutine outlives the call that started it, and
// references could dangle once it is suspended.
QCoro::Task<std::optional<QString>> FilesystemPickerDialog::pick(QWidget* context, QString rootDirectory,
                                                                 QStringList extensions) {
  Navigator* nav = Navigator::maybeOf(context);
  // Inside a coroutine the exception is stored in the task and reaches the caller at its co_await.
  if (!nav) throw std::logic_error("No Navigator to show the file browser on.");
  auto picking = nav->pushAndWait(route(std::move(rootDirectory), std::move(extensions)));
  const QVariant result = co_await picking;
  // Closing without a choice gives an invalid result; an empty path is treated the same way.
  if (!result.isValid() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace zentrel
