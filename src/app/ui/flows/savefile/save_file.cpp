#include "app/ui/flows/savefile/save_file.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/utils/file_dialogs.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "plugins/document_picker/document_picker.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("manage_file");
  return l;
}

// The placeholder that makes the new place exist before the save writes it.
// Only a new file gets it: a file that is already there keeps its bytes
// until the save replaces them, so a failed save leaves it as it was. Made
// off the window's thread, bounded like a save (its disk may not answer).
QCoro::Task<void> writePlaceholderIfNew(QString path, QByteArray text) {
  QCoro::Task<bool> writing =
      FileSourceLocal::writeNewFileOffThread(path, std::move(text), FileSystemException::Stopped::save);
  if (!co_await std::move(writing)) {
    logger().fine(QStringLiteral("File exists, no placeholder written: ") + path);
  }
}

}  // namespace

SaveFileAs::SaveFileAs(KdbxOpenedFile file, QString title, std::optional<QString> subtitle,
                       std::optional<IconGlyph> icon, std::shared_ptr<CloudStorageProvider> cloudStorageProvider,
                       OnSave onSave, QWidget* parent)
    : QPushButton(parent), _file(std::move(file)), _provider(std::move(cloudStorageProvider)), _onSave(std::move(onSave)) {
  setObjectName(_provider ? QStringLiteral("saveAsCloud") : QStringLiteral("saveAsLocal"));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  const IconGlyph glyph = icon ? *icon
                               : FileSourceIconUi::iconData(_provider ? providerIcon(*_provider) : FileSourceIcon::hdd);
  const QString second = subtitle ? *subtitle : (_provider ? providerName(*_provider) : QString());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  auto* iconLabel = new QLabel(this);
  iconLabel->setObjectName(QStringLiteral("icon"));
  iconLabel->setPixmap(IconFont::pixmap(glyph, 24, palette().color(QPalette::ButtonText), devicePixelRatioF()));
  iconLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(iconLabel);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("title"));
  _title->setAttribute(Qt::WA_TransparentForMouseEvents);
  _subtitle = new QLabel(second, this);
  _subtitle->setObjectName(QStringLiteral("subtitle"));
  _subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  _subtitle->setForegroundRole(QPalette::PlaceholderText);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  row->addLayout(texts, 1);
  setMinimumHeight(56);
  setAccessibleName(title + QLatin1Char(' ') + second);
  connect(this, &QPushButton::clicked, this, [this]() {
    if (!_running) fireAndForget(save());
  });
}

QString SaveFileAs::titleText() const { return _title->text(); }
void SaveFileAs::setTitleText(const QString& title) { _title->setText(title); }
QString SaveFileAs::subtitleText() const { return _subtitle->text(); }

QString SaveFileAs::proposedFileName(const FileSource& source) {
  const QString path = source.displayPath();
  const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(slash + 1);
}

QString SaveFileAs::providerName(const CloudStorageProvider& provider) {
  switch (provider.displayIcon()) {
    case FileSourceIcon::webDav: return QStringLiteral("WebDAV");
    case FileSourceIcon::oneDrive: return QStringLiteral("One Drive");
    case FileSourceIcon::googleDrive: return QStringLiteral("Google Drive");
    default: return QStringLiteral("Dropbox");
  }
}

FileSourceIcon SaveFileAs::providerIcon(const CloudStorageProvider& provider) {
  switch (provider.displayIcon()) {
    case FileSourceIcon::webDav:
    case FileSourceIcon::oneDrive:
    case FileSourceIcon::googleDrive: return provider.displayIcon();
    default: return FileSourceIcon::dropbox;
  }
}

QCoro::Task<void> SaveFileAs::save() {
  QPointer<SaveFileAs> self(this);
  _running = true;
  logger().fine(QStringLiteral("saving. ") + (_provider ? QStringLiteral("false") : QStringLiteral("true")));
  if (!_bloc) {
    if (Navigator* nav = Navigator::maybeOf(this)) _bloc = nav->scope().tryGet<KdbxBloc>();
  }
  auto bloc = _bloc;
  const KdbxOpenedFile file = _file;
  const auto provider = _provider;
  const OnSave onSave = _onSave;
  struct Reset {
    QPointer<SaveFileAs> row;
    ~Reset() {
      if (row) row->_running = false;
    }
  } reset{self};
  if (!bloc) throw std::logic_error("No database registry for this screen.");
  if (!provider) {
    auto selecting = selectLocalFileSource();
    const std::optional<FileSourcePtr> target = co_await selecting;
    if (!target) co_return;
    onSave(bloc->saveAs(file, *target));
  } else {
    auto selecting = saveAsCloudStorage();
    const std::optional<CloudStorageSelectorSaveResult> target = co_await selecting;
    if (!target) co_return;
    onSave(bloc->saveAsNewFile(file, *target, provider));
  }
}

QCoro::Task<std::optional<FileSourcePtr>> SaveFileAs::selectLocalFileSource() {
  QPointer<SaveFileAs> self(this);
  const FileSourcePtr current = _file.fileSource();
  const QString name = proposedFileName(*current);
  Navigator* nav = Navigator::maybeOf(this);
  const Scope* scope = nav ? &nav->scope() : nullptr;
  if (ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString fileName = (dot > 0 ? name.left(dot) : name) + QStringLiteral(".kdbx");
    std::shared_ptr<DocumentPicker> own = scope ? scope->tryGet<DocumentPicker>() : nullptr;
    DocumentPicker& picker = own ? *own : DocumentPicker::instance();
    auto picking = picker.openFileForCreate(fileName, [](QString file) -> QCoro::Task<void> {
      logger().fine(QStringLiteral("Writing placeholder into ") + file);
      QCoro::Task<void> writing = writePlaceholderIfNew(file, QByteArrayLiteral("<placeholder>"));
      co_await std::move(writing);
    });
    const std::optional<FileInfo> info = co_await picking;
    if (!info) {
      logger().info(QStringLiteral("User cancelled file picker."));
      co_return std::nullopt;
    }
    logger().fine(QStringLiteral("writing to ") + info->uri + QStringLiteral(" / ") +
                  info->fileName.value_or(QStringLiteral("null")));
    // A record without a file name keeps the name that was offered.
    const QString newName = info->fileName && !info->fileName->isEmpty() ? *info->fileName : fileName;
    co_return std::make_shared<FileSourceLocal>(newName, AppDataBloc::createUuid(), current->displayName(),
                                                std::nullopt, info->toJsonString());
  }
  std::shared_ptr<FileDialogs> dialogs = scope ? scope->tryGet<FileDialogs>() : nullptr;
  if (!dialogs) dialogs = std::make_shared<NativeFileDialogs>();
  SaveFileRequest request;
  request.suggestedName = name;
  auto asking = dialogs->saveFile(this, request);
  const std::optional<QString> path = co_await asking;
  if (!path || path->isEmpty()) co_return std::nullopt;
  std::optional<QString> bookmark;
  if (ZentrelPlatform::isMacOS()) {
    QCoro::Task<void> writing = writePlaceholderIfNew(*path, QByteArrayLiteral("."));
    co_await std::move(writing);
    std::shared_ptr<ScopedBookmarks> own = scope ? scope->tryGet<ScopedBookmarks>() : nullptr;
    ScopedBookmarks& bookmarks = own ? *own : ScopedBookmarks::instance();
    auto bookmarking = bookmarks.bookmark(*path);
    bookmark = co_await bookmarking;
  }
  co_return std::make_shared<FileSourceLocal>(*path, AppDataBloc::createUuid(), std::nullopt, bookmark);
}

QCoro::Task<std::optional<CloudStorageSelectorSaveResult>> SaveFileAs::saveAsCloudStorage() {
  QPointer<SaveFileAs> self(this);
  logger().fine(QStringLiteral("pushing cloud storage selector."));
  Navigator* nav = Navigator::maybeOf(this);
  if (!nav) co_return std::nullopt;
  CloudStorageBrowserConfig config{proposedFileName(*_file.fileSource()), true};
  // The browser is a page: the sheet steps aside while it is open.
  QPointer<QWidget> sheet = window();
  const bool hideSheet = sheet && sheet != nav->window();
  // The window behind the sheet gets its keyboard focus back afterwards
  // (the browser's fields had it).
  const QPointer<QWidget> behind = nav->window()->focusWidget();
  if (hideSheet) sheet->hide();
  auto browsing = nav->pushAndWait(CloudStorageSelector::route(_provider, QVariant::fromValue(config)));
  const QVariant result = co_await browsing;
  if (hideSheet && behind && behind->isVisible()) behind->setFocus(Qt::OtherFocusReason);
  std::optional<CloudStorageSelectorSaveResult> saveResult;
  if (result.metaType() == QMetaType::fromType<CloudStorageSelectorSaveResult>()) {
    saveResult = result.value<CloudStorageSelectorSaveResult>();
  }
  logger().fine(QStringLiteral("done. ") +
                (saveResult ? QStringLiteral("CloudStorageSelectorSaveResult{parent: ") +
                                  (saveResult->parent ? saveResult->parent->id() : QStringLiteral("null")) +
                                  QStringLiteral(", fileName: ") + saveResult->fileName + QLatin1Char('}')
                            : QStringLiteral("null")));
  if (!saveResult && hideSheet && sheet) sheet->show();
  co_return saveResult;
}

}  // namespace zentrel
