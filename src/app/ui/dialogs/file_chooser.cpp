/*
 * Lets the user pick a file to open or a path to save to, and hands that path to a waiting
 * coroutine. choose() pushes the dialog as a route; goTo() starts a listing in the model, whose
 * signals bring back the status words and the row to select. Rows enter through activate() and
 * typed names through submit(); what must be looked up on disk goes to check(), which waits for
 * another thread and then resumes. finishWith() hands out the chosen path. _checking keeps a
 * second check from starting, and _finished lets only one result out.
 */
#include "app/ui/dialogs/file_chooser.h"

#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/dialogs/folder_listing.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/error_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/text_direction.h"
#include "app/utils/bidi_text.h"
#include "app/utils/file_dialogs.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.file_chooser");
  return l;
}

constexpr IconGlyph kFolderGlyph{IconGlyph::Style::solid, 0xF07B};
constexpr IconGlyph kUpGlyph{IconGlyph::Style::solid, 0xF3BF};
constexpr IconGlyph kHomeGlyph{IconGlyph::Style::solid, 0xF015};

// Empty until setCheckBound() gives a bound; checkBound() then falls back to its default. The
// reference lets both functions share the one static.
std::optional<std::chrono::milliseconds>& checkOverride() {
  static std::optional<std::chrono::milliseconds> bound;
  return bound;
}

// The folder a file was chosen in last (this run of the program).
QString& lastFolder() {
  static QString folder;
  return folder;
}

// Paths are handled as text: nothing here asks the file system.
QString parentOf(const QString& path) {
  // "/home/ann/a.txt" gives "/home/ann". With the slash at 0 ("/a.txt") or none at all (-1) the
  // answer is the root, so the result is never empty.
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash <= 0) return QStringLiteral("/");
  return path.left(slash);
}

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text. A path that ends in a
// slash gives an empty name, which is why paths go through cleanPath first.
QString nameOf(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

QString join(const QString& folder, const QString& name) {
  // Only the root normally ends in a slash: "/" and "etc" make "/etc", not "//etc".
  return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Names come from the disk or the keyboard, so control characters are made visible and the text is
// kept left to right before it goes into a sentence.
QString quoted(const QString& pathOrName) { return u'"' + leftToRightText(withVisibleControls(pathOrName)) + u'"'; }

QString silentDiskWords(const QString& folder) {
  return QStringLiteral("The disk that holds the folder %1 does not answer.").arg(quoted(folder));
}

// A row: the folder or file glyph, then the name (its control characters
// shown as marks), cut in its middle so that its end shows.
class FolderEntryDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Taken before the option's text is cleared: the style paints just the row's background and
    // selection, and the name is drawn further down.
    const QString name = withVisibleControls(opt.text);
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    painter->save();
    const bool selected = opt.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor textColor = opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    // With a font 16 high, sizeHint() gives a row of 28 and r is 24 high; the glyph then sits 4
    // below the top of r, and the name starts 26 after its left edge.
    const QRect r = opt.rect.adjusted(8, 2, -8, -2);
    const int iconSize = opt.fontMetrics.height();
    // visualRect mirrors the rectangle within r when the layout runs right to left, so the glyph
    // changes sides together with the name.
    const QRect iconRect = QStyle::visualRect(opt.direction, r,
                                              QRect(r.left(), r.top() + (r.height() - iconSize) / 2, iconSize, iconSize));
    const bool folder = index.data(FolderListModel::IsFolderRole).toBool();
    const IconGlyph glyph = folder ? kFolderGlyph : IconFont::glyph(AppIcon::file);
    painter->setFont(IconFont::font(glyph.style, std::max(8, iconSize - 2)));
    painter->setPen(selected ? textColor : ThemeUtil::iconColor(themeOf(widget), std::nullopt));
    painter->drawText(iconRect, Qt::AlignCenter, IconFont::text(glyph));

    const QRect textRect = QStyle::visualRect(opt.direction, r, r.adjusted(iconSize + 10, 0, 0, 0));
    painter->setFont(opt.font);
    painter->setPen(textColor);
    // Elided in the middle so that the extension stays readable in a narrow row.
    drawOwnDirectionText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter,
                         opt.fontMetrics.elidedText(name, Qt::ElideMiddle, textRect.width()));
    painter->restore();
    // Drawn after restore(), so the glyph's font and pen do not carry over into the focus mark.
    drawRowFocus(painter, option);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The width falls back to 200 while the option has no rectangle yet. The index is not used, so
    // all rows are equally high, as setUniformItemSizes() on the list requires.
    return {option.rect.width() > 0 ? option.rect.width() : 200, option.fontMetrics.height() + 12};
  }
};

QToolButton* folderButton(QWidget* parent, const char* name, IconGlyph glyph, const QString& tip) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(IconFont::icon(glyph));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  // Focus comes by a click as well as by Tab.
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

// What one look at the disk found. It is filled on the other thread and returned by value, so
// check() can decide without a further file-system call.
struct Target {
  bool exists = false;
  bool isFolder = false;
  bool isFile = false;
  bool folderExists = false;  // the folder it would be in is a folder
};

}  // namespace

// --- the list -------------------------------------------------------------------

FileChooserList::FileChooserList(QWidget* parent) : QListView(parent) {}

void FileChooserList::keyPressEvent(QKeyEvent* event) {
  // Enter on the number pad carries KeypadModifier; without the mask it would not count as a plain
  // key.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
    if (currentIndex().isValid()) {
      // Accepting the event and returning keeps Return from reaching the dialog, where it would
      // press the default button as well.
      event->accept();
      emit rowActivated(currentIndex().row());
      return;
    }
  }
  if (event->key() == Qt::Key_Backspace && mods == Qt::NoModifier) {
    event->accept();
    emit upRequested();
    return;
  }
  // Return without a current row also ends here, so the view and then the dialog can still handle
  // it.
  QListView::keyPressEvent(event);
}

// --- the dialog -----------------------------------------------------------------

FileChooserDialog::FileChooserDialog(FileChooserOptions options, QWidget* parent)
    : QDialog(parent), _options(std::move(options)), _model(new FolderListModel(this)) {
  const bool save = _options.mode == FileChooserOptions::Mode::save;
  setObjectName(save ? QStringLiteral("saveFileDialog") : QStringLiteral("openFileDialog"));
  QStringList extensions;
  // The model expects extensions without the dot: ".txt" and "txt" both become "txt". The type
  // label below puts "*." in front of the same list.
  for (const QString& ext : _options.extensions) extensions << (ext.startsWith(u'.') ? ext.mid(1) : ext);
  _model->setExtensions(extensions);

  auto* layout = new QVBoxLayout(this);
  QLabel* title = DialogUtils::createDialogTitle(QString(), this);
  layout->addWidget(title);

  // Where the list is: the folder above, the home folder, the path.
  auto* where = new QHBoxLayout();
  _up = folderButton(this, "parentFolderButton", kUpGlyph, QStringLiteral("Folder above"));
  _home = folderButton(this, "homeFolderButton", kHomeGlyph, QStringLiteral("Home folder"));
  _folderLabel = new ElidedLabel(QString(), this);
  _folderLabel->setObjectName(QStringLiteral("folderPath"));
  _folderLabel->setElideMode(Qt::ElideMiddle);
  // Paths read from left to right in every interface language; the name field gets the same
  // direction.
  _folderLabel->setLayoutDirection(Qt::LeftToRight);
  where->addWidget(_up);
  where->addWidget(_home);
  where->addWidget(_folderLabel, 1);
  layout->addLayout(where);

  _list = new FileChooserList(this);
  _list->setObjectName(QStringLiteral("fileList"));
  _list->setAccessibleName(QStringLiteral("Files"));
  // This must come before the connection to selectionModel() below, because setModel() gives the
  // view a new selection model.
  _list->setModel(_model);
  _list->setItemDelegate(new FolderEntryDelegate(_list));
  // The view measures one row and uses that size for all, which keeps large folders quick to lay
  // out.
  _list->setUniformItemSizes(true);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setMinimumSize(QSize(420, 220));
  layout->addWidget(_list, 1);

  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("listingStatus"));
  _status->setWordWrap(true);
  setThemeColor(_status, ThemeColor::caption);
  _status->hide();
  layout->addWidget(_status);

  if (!extensions.isEmpty()) {
    QStringList patterns;
    for (const QString& ext : extensions) patterns << QStringLiteral("*.") + ext;
    auto* types = new QLabel(QStringLiteral("Files of type: %1 (%2)")
                                 .arg(_options.typeGroupLabel.isEmpty() ? QStringLiteral("files") : _options.typeGroupLabel,
                                      patterns.join(u' ')),
                             this);
    types->setObjectName(QStringLiteral("fileTypes"));
    types->setWordWrap(true);
    setThemeColor(types, ThemeColor::caption);
    layout->addWidget(types);
  }

  auto* nameLabel = new QLabel(QStringLiteral("File name"), this);
  nameLabel->setObjectName(QStringLiteral("fileNameLabel"));
  _name = new QLineEdit(this);
  _name->setObjectName(QStringLiteral("fileNameEdit"));
  _name->setLayoutDirection(Qt::LeftToRight);
  nameLabel->setBuddy(_name);
  layout->addWidget(nameLabel);
  layout->addWidget(_name);
  _message = createErrorLabel(this, QStringLiteral("fileNameMessage"));
  layout->addWidget(_message);

  // "Cancel", then "Open" (or "Save"), in reading order as in the other
  // dialogs.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  // An auto-default button would take over as the default while it has the focus; Open or Save is
  // to stay the default.
  cancel->setAutoDefault(false);
  buttons->addWidget(cancel);
  _accept = new QPushButton(this);
  _accept->setObjectName(QStringLiteral("acceptButton"));
  _accept->setDefault(true);
  buttons->addWidget(_accept);
  layout->addLayout(buttons);

  // The words the catalog has follow the language; a title the caller
  // gave is its own.
  followLanguage(this, [this, title, save]() {
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString text = !_options.title.isEmpty() ? _options.title
                         : save                    ? QStringLiteral("Save As")
                                                   : l10n.openFile();
    setWindowTitle(text);
    title->setText(text);
    _accept->setText(save ? l10n.saveButtonLabel() : QStringLiteral("Open"));
  });

  connect(cancel, &QPushButton::clicked, this, [this]() { reject(); });
  connect(_accept, &QPushButton::clicked, this, [this]() { submit(); });
  connect(_up, &QToolButton::clicked, this, [this]() { goUp(); });
  connect(_home, &QToolButton::clicked, this, [this]() { goTo(QDir::homePath()); });
  connect(_list, &FileChooserList::rowActivated, this, [this](int row) { activate(row); });
  connect(_list, &FileChooserList::upRequested, this, [this]() { goUp(); });
  connect(_list, &QListView::doubleClicked, this, [this](const QModelIndex& index) { activate(index.row()); });
  // A row the user chose (a click, the arrows); the keyboard merely
  // arriving in the list chooses none.
  connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection& chosen) {
    // The selection passed in holds only what was newly selected. It is empty when rows are merely
    // deselected, and then the name field is left alone.
    if (!chosen.indexes().isEmpty()) rowChosen(chosen.indexes().constFirst().row());
  });
  connect(_model, &FolderListModel::stateChanged, this, [this]() { listingChanged(); });
  connect(_model, &QAbstractItemModel::modelReset, this, [this]() { refreshStatus(); });
  // textEdited reports the user's typing and not setText(), so a message disappears when the user
  // starts to correct the name.
  connect(_name, &QLineEdit::textEdited, this, [this]() { tell(QString()); });
  auto* up = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Up), this);
  connect(up, &QShortcut::activated, this, [this]() { goUp(); });

  // The first folder and name.
  QString start = _options.directory;
  QString name;
  if (save && !_options.suggestedName.isEmpty()) {
    name = _options.suggestedName;
    if (name.contains(u'/')) {
      // "/home/ann/b.txt" without a directory starts in "/home/ann" and offers "b.txt". A
      // directory given by the caller wins, and a relative path such as "x/b.txt" keeps only its
      // last part.
      if (name.startsWith(u'/') && start.isEmpty()) start = parentOf(QDir::cleanPath(name));
      name = nameOf(name);
    }
  }
  // The order counts: the caller's directory, the suggested path's folder, the last folder used,
  // and at last the home folder.
  if (start.isEmpty()) start = lastFolder();
  if (start.isEmpty()) start = QDir::homePath();
  _name->setText(name);
  if (!name.isEmpty()) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // Selects the part before the last dot, so typing replaces the name and keeps the extension:
    // "report.pdf" selects the first 6 characters. A dot at 0, as in ".profile", starts no
    // extension, so all of the name is selected.
    _name->setSelection(0, dot > 0 ? dot : name.size());
  }
  _name->setFocus(Qt::OtherFocusReason);
  Navigator::setInitialFocus(_name);
  // Comes last because goTo() uses the labels, the buttons and the model, and the connections must
  // be in place to hear the listing's signals. cleanPath drops a trailing slash, on which
  // parentOf() and nameOf() depend.
  goTo(QDir::cleanPath(start));
}

// A check() still under way shares ownership of this flag, so it can read the 1 after the dialog
// is gone.
FileChooserDialog::~FileChooserDialog() { _alive->store(1); }

void FileChooserDialog::setCheckBound(std::optional<std::chrono::milliseconds> bound) { checkOverride() = bound; }

std::chrono::milliseconds FileChooserDialog::checkBound() {
  return checkOverride().value_or(std::chrono::milliseconds(5000));
}

void FileChooserDialog::setStartFolder(const QString& folder) { lastFolder() = folder; }

QString FileChooserDialog::folder() const { return _model->folder(); }

QString FileChooserDialog::shownMessage() const {
  QStringList shown;
  // isHidden() looks at the label's own state. isVisible() would also be false while the dialog
  // itself is not on screen yet.
  if (!_status->isHidden() && !_status->text().isEmpty()) shown << _status->text();
  if (!_message->isHidden() && !_message->text().isEmpty()) shown << _message->text();
  return shown.join(u'\n');
}

RoutePtr FileChooserDialog::route(FileChooserOptions options) {
  const QString name = QString::fromLatin1(options.mode == FileChooserOptions::Mode::save ? kSaveRouteName : kOpenRouteName);
  // The options are captured by value because the dialog may be built after route() has returned.
  return Route::dialog(name, [options](const Scope&, QWidget* parent) { return new FileChooserDialog(options, parent); });
}

QCoro::Task<std::optional<QString>> FileChooserDialog::choose(QWidget* context, FileChooserOptions options) {
  // The navigator above the widget; for a window, the one inside it.
  Navigator* nav = Navigator::maybeOf(context);
  // A window lies above its navigator, so looking upwards finds none; the search then goes down
  // from the window.
  if (!nav && context) nav = context->window()->findChild<Navigator*>();
  // Thrown inside a coroutine, this reaches the caller when the returned task is awaited.
  if (!nav) throw std::logic_error("No Navigator to show the file chooser on.");
  QCoro::Task<QVariant> showing = nav->pushAndWait(route(std::move(options)));
  const QVariant result = co_await std::move(showing);
  // finishWith() pops the route with the path as a QString. A result of another type, or an empty
  // string, counts as cancelled.
  if (result.typeId() != QMetaType::QString || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

void FileChooserDialog::goTo(const QString& folder) {
  // Must run before list() changes the model's folder. When goUp() calls, the new folder is the
  // parent of the old one and the remembered row is kept; a move elsewhere drops it.
  if (folder != parentOf(this->folder())) _reselect.clear();
  tell(QString());
  _folderLabel->setFullText(leftToRightText(withVisibleControls(folder)));
  _up->setEnabled(folder != QLatin1String("/"));
  _model->list(folder);
  // Called directly since the model sends no stateChanged when one listing replaces another that
  // was still reading.
  refreshStatus();
}

void FileChooserDialog::goUp() {
  const QString here = folder();
  // At the root parentOf() would give the root again, and the same folder would be listed anew.
  if (here.isEmpty() || here == QLatin1String("/")) return;
  // Back in the folder above, the row of the folder left is the current one.
  _reselect = nameOf(here);
  goTo(parentOf(here));
}

void FileChooserDialog::listingChanged() {
  // Waits for the done state because the rows are sorted just before it; a row looked up earlier
  // could move. From "/home/ann" up to "/home", the row "ann" is selected here.
  if (_model->state() == FolderListModel::State::done && !_reselect.isEmpty()) {
    // exchange empties the name while reading it, so a later listing does not select the row
    // again. A folder that is not listed, such as one whose name starts with a dot, gives -1 and
    // selects nothing.
    const int row = _model->rowOf(std::exchange(_reselect, QString()));
    if (row >= 0) {
      const QModelIndex index = _model->index(row, 0);
      _list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
      _list->scrollTo(index);
    }
  }
  refreshStatus();
}

void FileChooserDialog::refreshStatus() {
  QString words;
  // While the folder is being read the words stay empty, and the label is hidden. An empty list is
  // reported only once reading has ended.
  switch (_model->state()) {
    case FolderListModel::State::silent: words = silentDiskWords(folder()); break;
    case FolderListModel::State::failed: words = _model->failure(); break;
    case FolderListModel::State::done:
      if (_model->rowCount() == 0) {
        words = _options.extensions.isEmpty() ? QStringLiteral("This folder is empty.")
                                              : QStringLiteral("This folder holds no files of this type.");
      }
      break;
    default: break;
  }
  _status->setText(words);
  _status->setVisible(!words.isEmpty());
}

void FileChooserDialog::tell(const QString& words) {
  _message->setText(words);
  _message->setVisible(!words.isEmpty());
}

// With home at "/home/ann", "~/a.txt" becomes "/home/ann/a.txt", and "../b.txt" typed in that
// folder becomes "/home/b.txt". "~bob/x" is not expanded: it counts as a path below the shown
// folder. Spaces at either end are kept.
QString FileChooserDialog::resolve(const QString& typed) const {
  QString path = typed;
  if (path == QLatin1String("~")) {
    path = QDir::homePath();
  } else if (path.startsWith(QLatin1String("~/"))) {
    path = QDir::homePath() + path.mid(1);
  }
  if (!path.startsWith(u'/')) path = join(folder(), path);
  return QDir::cleanPath(path);
}

void FileChooserDialog::rowChosen(int row) {
  // The user moving through the rows: a file's name goes into the field.
  const FolderEntry* e = _model->entryAt(row);
  // Passing over a folder keeps the name already in the field, which matters in Save mode, where
  // the user may still be looking for the place.
  if (!e || e->isFolder) return;
  _name->setText(e->name);
  tell(QString());
}

void FileChooserDialog::activate(int row) {
  if (_checking || _finished) return;
  const FolderEntry* e = _model->entryAt(row);
  if (!e) return;
  // Built before goTo() runs: that clears the model's rows, and e points into them.
  const QString path = join(folder(), e->name);
  if (e->isFolder) {
    goTo(path);
    return;
  }
  // Open takes the listed file without another look at the disk. Save goes through check(), which
  // asks before a file is replaced.
  if (_options.mode == FileChooserOptions::Mode::open) {
    finishWith(path);
    return;
  }
  _name->setText(e->name);
  fireAndForget(check(QPointer<FileChooserDialog>(this), path, _alive));
}

void FileChooserDialog::submit() {
  if (_checking || _finished) return;
  const QString typed = _name->text();
  if (typed.trimmed().isEmpty()) {
    const QModelIndex current = _list->currentIndex();
    // The current row must also be selected: focus arriving by keyboard can make a row current
    // without the user having chosen it.
    if (current.isValid() && _list->selectionModel()->isSelected(current)) {
      activate(current.row());
      return;
    }
    tell(_options.mode == FileChooserOptions::Mode::open ? QStringLiteral("Choose a file.")
                                                         : QStringLiteral("Enter a file name."));
    _name->setFocus(Qt::OtherFocusReason);
    return;
  }
  fireAndForget(check(QPointer<FileChooserDialog>(this), resolve(typed), _alive));
}

// Static, with a QPointer in place of this, because the dialog can be deleted during either wait.
// The callers pass a live dialog, so self holds up to the first co_await; after each one it is
// tested again.
QCoro::Task<void> FileChooserDialog::check(QPointer<FileChooserDialog> self, QString path,
                                           std::shared_ptr<std::atomic<int32_t>> alive) {
  const bool save = self->_options.mode == FileChooserOptions::Mode::save;
  self->_checking = true;
  self->tell(QString());
  // Runs on another thread, so it captures only a copy of the path and touches no widget.
  auto looking = [path]() {
    Target t;
    const QFileInfo info(path);
    t.exists = info.exists();
    t.isFolder = t.exists && info.isDir();
    t.isFile = t.exists && info.isFile();
    // The parent is looked up only when the path itself is missing, so folderExists stays false
    // for a path that exists.
    if (!t.exists) t.folderExists = QFileInfo(parentOf(path)).isDir();
    return t;
  };
  Target target;
  std::optional<QString> words;
  try {
    // The wait ends in one of three ways: with the result, when the destructor sets alive, or once
    // checkBound() has passed.
    QCoro::Task<Target> looked = runBlocking(std::move(looking), BlockingWait{nullptr, alive, checkBound()});
    target = co_await std::move(looked);
  } catch (const OperationCancelledException&) {
    // Only the destructor sets the flag, so there is no dialog left whose _checking would need
    // clearing.
    co_return;
  } catch (const OffThreadDeadlineException&) {
    logger().info(QStringLiteral("A typed name could not be looked at in time."));
    // Kept for later, since self has not been tested yet at this point.
    words = silentDiskWords(parentOf(path));
  }
  if (!self) co_return;
  self->_checking = false;
  // The typed text stays in the field, and the focus returns there for a correction.
  const auto again = [&self](const QString& told) {
    self->tell(told);
    self->_name->setFocus(Qt::OtherFocusReason);
  };
  if (words) {
    again(*words);
    co_return;
  }
  // Handled first for both modes: typing a folder's path means going there, not choosing it.
  if (target.isFolder) {
    self->_name->clear();
    self->goTo(path);
    co_return;
  }
  if (!save) {
    if (target.isFile) {
      self->finishWith(path);
    } else if (target.exists) {
      again(QStringLiteral("%1 is not a file.").arg(quoted(path)));
    } else {
      again(QStringLiteral("There is no file %1 in the folder %2.").arg(quoted(nameOf(path)), quoted(parentOf(path))));
    }
    co_return;
  }
  if (target.exists && !target.isFile) {
    again(QStringLiteral("%1 is not a file: it cannot be saved over.").arg(quoted(path)));
    co_return;
  }
  // A new file needs an existing folder: the dialog creates none.
  if (!target.exists && !target.folderExists) {
    again(QStringLiteral("There is no folder %1.").arg(quoted(parentOf(path))));
    co_return;
  }
  if (target.exists) {
    // Asked once: while the question is open nothing else is chosen.
    self->_checking = true;
    ConfirmDialogParams params;
    params.title = QStringLiteral("Replace the file?");
    params.content = QStringLiteral("A file named %1 is already in the folder %2. Replace it?")
                         .arg(quoted(nameOf(path)), quoted(parentOf(path)));
    params.positiveButtonText = QStringLiteral("Replace");
    params.destructive = true;
    QCoro::Task<bool> asking = DialogUtils::showConfirmDialog(self, params);
    const bool replace = co_await std::move(asking);
    // The dialog may have gone while the question was open.
    if (!self) co_return;
    self->_checking = false;
    if (!replace) {
      self->_name->setFocus(Qt::OtherFocusReason);
      co_return;
    }
  }
  self->finishWith(path);
}

void FileChooserDialog::finishWith(const QString& path) {
  if (_finished) return;
  // Set before the route is popped, so a second click or Return during the closing gives no second
  // result.
  _finished = true;
  lastFolder() = parentOf(path);
  // popRouteOf() carries the path back to choose(). If there is no navigator, or it does not pop
  // the route, the dialog closes as a plain QDialog.
  if (Navigator* nav = Navigator::maybeOf(this); nav && nav->popRouteOf(this, path)) return;
  accept();
}

// --- the application's file dialogs ----------------------------------------------

QCoro::Task<std::optional<QString>> NativeFileDialogs::openFile(QWidget* parent, OpenFileRequest request) {
  FileChooserOptions options;
  options.mode = FileChooserOptions::Mode::open;
  options.title = request.title;
  options.directory = request.directory;
  options.typeGroupLabel = request.typeGroupLabel;
  options.extensions = request.extensions;
  QCoro::Task<std::optional<QString>> choosing = FileChooserDialog::choose(parent, std::move(options));
  co_return co_await std::move(choosing);
}

QCoro::Task<std::optional<QString>> NativeFileDialogs::saveFile(QWidget* parent, SaveFileRequest request) {
  // No extensions are passed on, so a save dialog lists files of every type and shows no type
  // line.
  FileChooserOptions options;
  options.mode = FileChooserOptions::Mode::save;
  options.title = request.title;
  options.directory = request.directory;
  options.suggestedName = request.suggestedName;
  QCoro::Task<std::optional<QString>> choosing = FileChooserDialog::choose(parent, std::move(options));
  co_return co_await std::move(choosing);
}

}  // namespace zentrel
