#include "app/ui/flows/savefile/save_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/utils/bidi_text.h"
#include "app/utils/file_dialogs.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_meta.h"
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

QString quoted(const QString& path) { return QLatin1Char('"') + QDir::toNativeSeparators(path) + QLatin1Char('"'); }

// Whether the target `path` (its status `target`, when it is there) names
// the open file: the same path, or the same file on the same disk (also
// through a link) as the open one was last seen. The open file's disk is
// not asked: it may be the one that stopped answering.
bool samePlace(const SaveFileAs::OpenPlace& open, const QString& path, const struct stat* target) {
  if (QDir::cleanPath(open.path) == QDir::cleanPath(QFileInfo(path).absoluteFilePath())) return true;
  return target && open.inode != 0 && quint64(target->st_dev) == open.device && quint64(target->st_ino) == open.inode;
}

// The name the user knows an open database by.
QString databaseNameOf(const KdbxOpenedFile& record) {
  if (const auto kdbx = record.kdbxFile()) {
    const QString name = kdbx->meta()->databaseName().get().value_or(QString());
    if (!name.trimmed().isEmpty()) return name;
  }
  return record.fileSource() ? record.fileSource()->displayName() : QString();
}

// The pending save of a file that was not there before: its failure is told
// of a file that was to be created, not of one left unchanged.
QCoro::Task<KdbxOpenedFile> savingNewFile(QCoro::Task<KdbxOpenedFile> pending, QString path) {
  std::optional<FileSystemException> failure;
  try {
    KdbxOpenedFile saved = co_await std::move(pending);
    co_return saved;
  } catch (const FileSystemException& e) {
    // A disk that did not answer keeps its own words (and is asked nothing
    // more).
    if (e.osError == 0 || e.osError == ETIMEDOUT) throw;
    failure = e;
  }
  // Whether the file came to be after all: looked at off the window's
  // thread, briefly; when that does not answer either, the save's own words
  // stand.
  bool there = true;
  try {
    auto existing = [path]() { return QFileInfo::exists(path); };
    QCoro::Task<bool> looking =
        runBlocking(std::move(existing), BlockingWait{nullptr, nullptr, std::chrono::milliseconds(2000)});
    there = co_await std::move(looking);
  } catch (const OffThreadDeadlineException&) {
  }
  if (there) throw *failure;
  throw FileSystemException(failure->message, failure->path, SaveFileAs::newFileFailureWords(failure->osError, path),
                            failure->osError);
}

}  // namespace

std::vector<SaveFileAs::OpenPlace> SaveFileAs::openPlaces(const KdbxBloc& bloc, const KdbxOpenedFile& file) {
  std::vector<OpenPlace> places;
  for (const auto& [source, record] : bloc.openedFiles().entries()) {
    const auto* local = dynamic_cast<const FileSourceLocal*>(source.get());
    if (!local) continue;
    OpenPlace place{local->absolutePath(), file.fileSource() && *source == *file.fileSource(), databaseNameOf(record)};
    std::optional<FileMetadata> metadata = record.fileContent().metadata();
    try {
      if (record.kdbxFile()) metadata = bloc.baseMetadataFor(*record.kdbxFile());
    } catch (const std::exception&) {
    }
    if (const auto stamp = LocalFileStamp::fromMetadata(metadata)) {
      place.device = stamp->device;
      place.inode = stamp->inode;
    }
    places.push_back(std::move(place));
  }
  return places;
}

std::optional<QString> SaveFileAs::refusalAt(const std::vector<OpenPlace>& open, const QString& path) {
  struct stat st {};
  const bool there = ::stat(QFile::encodeName(path).constData(), &st) == 0;
  for (const OpenPlace& place : open) {
    if (!samePlace(place, path, there ? &st : nullptr)) continue;
    if (place.own) {
      return quoted(path) + QStringLiteral(" is this database's own file. Nothing was saved: Save As writes a copy "
                                           "to another file, so choose another name.");
    }
    // The other database by its name as the characters it is made of, read
    // as one piece.
    const QString name = isolatedName(place.name);
    return quoted(path) + QStringLiteral(" is the file of the database ") + quoted(name) +
           QStringLiteral(", which is open in Zentrel; saving over it would replace that database while it is open. "
                          "Nothing was saved: choose another name, or close ") +
           quoted(name) + QStringLiteral(" first.");
  }
  const QFileInfo target(path);
  if (target.exists() && target.isDir()) {
    return quoted(path) + QStringLiteral(" is a folder, not a file. Nothing was saved: choose a file name.");
  }
  if (target.exists() && !target.isFile()) {
    return quoted(path) + QStringLiteral(" is not a regular file. Nothing was saved: choose another name.");
  }
  const QString folder = target.absolutePath();
  if (!QFileInfo(folder).isDir()) {
    return QStringLiteral("The folder ") + quoted(folder) + QStringLiteral(" does not exist. Nothing was saved.");
  }
  if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) return newFileFailureWords(errno, path);
  return std::nullopt;
}

QString SaveFileAs::newFileFailureWords(int error, const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  const QString nothing =
      QStringLiteral(" Nothing was saved: ") + quoted(QFileInfo(path).fileName()) + QStringLiteral(" was not created.");
  switch (error) {
    case EACCES:
    case EPERM:
      return QStringLiteral("The folder ") + quoted(folder) +
             QStringLiteral(" does not let this user create files in it (permission denied).") + nothing;
    case EROFS:
      return QStringLiteral("The disk that holds the folder ") + quoted(folder) + QStringLiteral(" is mounted read-only.") +
             nothing;
    case ENOSPC:
      return QStringLiteral("There is no space left on the disk that holds the folder ") + quoted(folder) +
             QLatin1Char('.') + nothing;
    case EDQUOT:
      return QStringLiteral("This user's disk quota is used up on the disk that holds the folder ") + quoted(folder) +
             QLatin1Char('.') + nothing;
    case ENOENT:
    case ENOTDIR:
      return QStringLiteral("The folder ") + quoted(folder) + QStringLiteral(" does not exist.") + nothing;
    case EISDIR:
      return quoted(path) + QStringLiteral(" is a folder, not a file. Nothing was saved.");
    default: {
      QString cause = QString::fromLocal8Bit(std::strerror(error));
      if (!cause.isEmpty()) cause[0] = cause[0].toLower();
      return QStringLiteral("The file ") + quoted(path) + QStringLiteral(" cannot be created: ") + cause +
             QLatin1Char('.') + nothing;
    }
  }
}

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

QString SaveFileAs::copyFileName(const QString& fileName, int n) {
  const int dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? fileName.left(dot) : fileName;
  const QString extension = dot > 0 ? fileName.mid(dot) : QString();
  const QString copy = n <= 1 ? QStringLiteral(" copy") : QStringLiteral(" copy ") + QString::number(n);
  return stem + copy + extension;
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
    // A disk that does not answer while the new place is looked at (or its
    // placeholder made) is told in words; the database keeps its changes.
    std::optional<FileSourcePtr> target;
    std::optional<QString> failure;
    try {
      auto selecting = selectLocalFileSource();
      target = co_await selecting;
    } catch (const FileSystemException& e) {
      failure = e.userText();
    }
    if (failure) {
      logger().info(QStringLiteral("Save as given up: ") + *failure);
      if (!self) co_return;
      auto telling = DialogUtils::showFailureDialog(self, QStringLiteral("Save As"), *failure);
      co_await telling;
      co_return;
    }
    if (!target) co_return;
    const auto* local = dynamic_cast<const FileSourceLocal*>(target->get());
    if (!local || ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid()) {
      onSave(bloc->saveAs(file, *target));
      co_return;
    }
    // The desktop's dialog only asks whether to replace a file that is there;
    // what cannot be saved there is told before anything is written. Looked
    // at off the window's thread, bounded like a save: the folder's disk may
    // not answer.
    const QString path = local->absolutePath();
    auto looking = [open = openPlaces(*bloc, file), path]() { return refusalAt(open, path); };
    std::optional<QString> refusal;
    try {
      QCoro::Task<std::optional<QString>> checking =
          FileSourceLocal::onDisk(path, 0, FileSystemException::Stopped::save, std::move(looking));
      refusal = co_await std::move(checking);
    } catch (const FileSystemException& e) {
      refusal = e.userText();
    }
    if (refusal) {
      logger().info(QStringLiteral("Save as refused: ") + *refusal);
      if (!self) co_return;
      auto telling = DialogUtils::showFailureDialog(self, QStringLiteral("Save As"), *refusal);
      co_await telling;
      co_return;
    }
    const bool existed = self ? self->_targetExisted : true;
    onSave(existed ? bloc->saveAs(file, *target) : savingNewFile(bloc->saveAs(file, *target), path));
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
  // The dialog starts in the database's folder, where that folder answers
  // within a moment (looked at off the window's thread: the database may lie
  // on a disk that stopped answering, and Save As is how its edit is saved
  // elsewhere). Its own file is no place for the copy: the name offered is
  // one that is free there ("Vault copy.kdbx", "Vault copy 2.kdbx", ...).
  if (const auto* here = dynamic_cast<const FileSourceLocal*>(current.get())) {
    const QString folder = QFileInfo(here->absolutePath()).absolutePath();
    const QString own = QFileInfo(here->absolutePath()).fileName();
    request.suggestedName = copyFileName(own, 1);
    auto looking = [folder, own]() -> std::optional<QString> {
      if (!QFileInfo(folder).isDir()) return std::nullopt;
      for (int n = 1; n <= kCopyNameTries; ++n) {
        const QString candidate = copyFileName(own, n);
        if (!QFileInfo::exists(QDir(folder).filePath(candidate))) return candidate;
      }
      return copyFileName(own, 1);
    };
    try {
      QCoro::Task<std::optional<QString>> checking =
          runBlocking(std::move(looking), BlockingWait{nullptr, nullptr, std::chrono::milliseconds(1000)});
      if (const std::optional<QString> free = co_await std::move(checking)) {
        request.directory = folder;
        request.suggestedName = *free;
      }
    } catch (const OffThreadDeadlineException&) {
      logger().info(QStringLiteral("The database's folder does not answer; Save As starts elsewhere: ") + folder);
    }
    if (!self) co_return std::nullopt;
  }
  auto asking = dialogs->saveFile(this, request);
  const std::optional<QString> path = co_await asking;
  if (!path || path->isEmpty()) co_return std::nullopt;
  auto existing = [target = *path]() { return QFileInfo::exists(target); };
  QCoro::Task<bool> lookingAtTarget =
      FileSourceLocal::onDisk(*path, 0, FileSystemException::Stopped::save, std::move(existing));
  const bool existed = co_await std::move(lookingAtTarget);
  if (self) self->_targetExisted = existed;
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
