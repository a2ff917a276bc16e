/*
 * Lists one folder for a view without reading the disk on the model's own thread. list() drops the
 * previous listing and starts run(), which fetches chunks through a Cursor on a blocking thread
 * and appends them as rows; when the folder ends, the order is worked out on a worker and applied
 * in one step. Each listing has its own cancel flag, which run() tests after each wait before it
 * touches the model. A timer turns the state to silent when a chunk takes too long, and the next
 * chunk turns it back.
 */
#include "app/ui/dialogs/folder_listing.h"

#include <algorithm>
#include <numeric>

#include <QCollator>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>

#include "base/async.h"
#include "base/logging.h"
#include "base/off_thread.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.file_chooser");
  return l;
}

std::optional<std::chrono::milliseconds>& silenceOverride() {
  static std::optional<std::chrono::milliseconds> bound;
  return bound;
}

// How long one call reads before it hands over what it has (the rows show
// while a large folder is still read).
constexpr qint64 kChunkMs = 40;

// What one read() hands over. Either end or failure stops the loop in run(); with a failure there
// are no entries.
struct Chunk {
  std::vector<FolderEntry> entries;
  bool end = false;
  std::optional<QString> failure;
};

bool shows(const QString& name, bool isFolder, const QStringList& extensions) {
  if (name.startsWith(u'.')) return false;
  if (isFolder || extensions.isEmpty()) return true;
  for (const QString& ext : extensions) {
    // "a.TXT" passes for "txt": it is longer than the extension, ends in it, and the character at
    // 5 - 3 - 1 = 1 is a dot. "mytxt" fails because that character is "y".
    if (name.size() > ext.size() && name.endsWith(ext, Qt::CaseInsensitive) &&
        name.at(name.size() - ext.size() - 1) == u'.') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Where the reading of one folder stands. Used by one call at a time (each
// on a thread of the blocking lane), and owned by the calls too: a call that
// is still stuck when the folder is left keeps it alive.
struct FolderListModel::Cursor {
  QString folder;
  QStringList extensions;
  bool opened = false;
  // Null before the folder has been checked, after a failure and after the end, so read() must not
  // be called again once a chunk reports either.
  std::unique_ptr<QDirIterator> it;

  Chunk read() {
    Chunk chunk;
    // The checks are made here, on the first call, because they too can hang on a slow disk.
    if (!opened) {
      opened = true;
      const QFileInfo info(folder);
      if (!info.exists()) {
        chunk.failure = QStringLiteral("The folder \"%1\" does not exist.").arg(folder);
        return chunk;
      }
      if (!info.isDir()) {
        chunk.failure = QStringLiteral("\"%1\" is not a folder.").arg(folder);
        return chunk;
      }
      // Listing the names takes the read permission; looking at the entries inside takes the
      // execute permission.
      if (!info.isReadable() || !info.isExecutable()) {
        chunk.failure = QStringLiteral("The folder \"%1\" cannot be read.").arg(folder);
        return chunk;
      }
      it = std::make_unique<QDirIterator>(folder, QDir::AllEntries | QDir::System | QDir::Hidden |
                                                      QDir::NoDotAndDotDot);
    }
    QElapsedTimer clock;
    clock.start();
    // Whichever limit comes first ends the chunk. The clock is read between entries, so one slow
    // entry can exceed it, and a chunk may be empty when shows() rejects all it read.
    while (static_cast<int>(chunk.entries.size()) < kChunkEntries && clock.elapsed() < kChunkMs) {
      if (!it->hasNext()) {
        chunk.end = true;
        break;
      }
      it->next();
      const QFileInfo entry = it->fileInfo();
      const QString name = entry.fileName();
      const bool isFolder = entry.isDir();
      if (shows(name, isFolder, extensions)) chunk.entries.push_back({name, isFolder});
    }
    if (chunk.end) it.reset();
    return chunk;
  }
};

FolderListModel::FolderListModel(QObject* parent) : QAbstractListModel(parent) {
  _silence.setSingleShot(true);
  connect(&_silence, &QTimer::timeout, this, [this]() {
    // The reading is not stopped here: only the state changes, so a disk that answers late still
    // fills the list.
    if (_state == State::reading) setState(State::silent);
  });
}

FolderListModel::~FolderListModel() { stopListing(); }

void FolderListModel::setSilenceBound(std::optional<std::chrono::milliseconds> bound) { silenceOverride() = bound; }

std::chrono::milliseconds FolderListModel::silenceBound() {
  return silenceOverride().value_or(std::chrono::milliseconds(1500));
}

// Takes effect at the next list(), which copies the extensions into its cursor.
void FolderListModel::setExtensions(QStringList extensions) { _extensions = std::move(extensions); }

void FolderListModel::stopListing() {
  // run() holds its own share of the flag, so the old listing still sees the 1 after _cancel is
  // reset or replaced.
  if (_cancel) _cancel->store(1);
  _cancel.reset();
  _silence.stop();
}

void FolderListModel::list(const QString& folder) {
  // The old listing is cancelled before the rows are cleared, so none of its chunks can land in
  // the new folder.
  stopListing();
  beginResetModel();
  _entries.clear();
  _entries.shrink_to_fit();
  _folder = folder;
  endResetModel();
  _cancel = std::make_shared<std::atomic<int32_t>>(0);
  auto cursor = std::make_shared<Cursor>();
  cursor->folder = folder;
  cursor->extensions = _extensions;
  setState(State::reading);
  fireAndForget(run(QPointer<FolderListModel>(this), std::move(cursor), _cancel));
}

QCoro::Task<void> FolderListModel::run(QPointer<FolderListModel> self, std::shared_ptr<Cursor> cursor,
                                       CancelFlag cancel) {
  for (;;) {
    // Restarted for every chunk: the bound applies to one silence, not to the time a large folder
    // takes as a whole.
    self->_silence.start(silenceBound());
    Chunk chunk;
    try {
      // No deadline is given, so a stuck read is waited for until the listing is cancelled. The
      // captured cursor stays alive as long as the call does.
      QCoro::Task<Chunk> reading =
          runBlocking([cursor]() { return cursor->read(); }, BlockingWait{nullptr, cancel, std::nullopt});
      chunk = co_await std::move(reading);
    } catch (const OperationCancelledException&) {
      co_return;
    } catch (const std::exception& e) {
      if (!self || isSet(cancel)) co_return;
      logger().info(QStringLiteral("A folder could not be read: ") + cursor->folder, e);
      self->_silence.stop();
      self->setState(State::failed, QStringLiteral("The folder \"%1\" cannot be read.").arg(cursor->folder));
      co_return;
    }
    // A folder that was left meanwhile (or a model that went) takes nothing.
    if (!self || isSet(cancel)) co_return;
    self->_silence.stop();
    if (self->_state == State::silent) self->setState(State::reading);
    self->append(std::move(chunk.entries));
    if (chunk.failure) {
      self->setState(State::failed, *chunk.failure);
      co_return;
    }
    if (chunk.end) break;
  }

  // Sorted on a worker: folders first, then by name as a reader expects
  // ("file 9" before "file 10"), case aside.
  std::vector<FolderEntry> entries = self->_entries;
  const QLocale locale;
  // Works on a copy, since the view goes on using the model's rows meanwhile. The result holds old
  // row numbers: order[i] is the row that moves to place i.
  auto sorting = [entries = std::move(entries), locale]() {
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<int> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    // Each name's key is computed once, which is cheaper than collating the strings anew in every
    // comparison.
    std::vector<QCollatorSortKey> keys;
    keys.reserve(entries.size());
    for (const FolderEntry& e : entries) keys.push_back(collator.sortKey(e.name));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      if (entries[a].isFolder != entries[b].isFolder) return entries[a].isFolder;
      const int c = keys[a].compare(keys[b]);
      if (c != 0) return c < 0;
      // "A.txt" and "a.txt" collate as equal here; the plain comparison puts "A.txt" first, so the
      // order does not depend on how the disk returned them.
      return entries[a].name < entries[b].name;
    });
    return order;
  };
  std::vector<int> order;
  try {
    QCoro::Task<std::vector<int>> ordering = runOnWorker(std::move(sorting), cancel);
    order = co_await std::move(ordering);
  } catch (const OperationCancelledException&) {
    co_return;
  }
  if (!self || isSet(cancel)) co_return;
  self->applyOrder(order);
  // Done comes after the sorting, so a listener that looks up a row on this signal gets its final
  // place.
  self->setState(State::done);
}

void FolderListModel::setState(State state, QString failure) {
  if (state == _state && failure == _failure) return;
  _state = state;
  _failure = std::move(failure);
  emit stateChanged();
}

void FolderListModel::append(std::vector<FolderEntry> entries) {
  // An empty range would give beginInsertRows() a last row before the first. With 100 rows and 20
  // new ones the range is 100 to 119.
  if (entries.empty()) return;
  const int first = static_cast<int>(_entries.size());
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(entries.size()) - 1);
  _entries.insert(_entries.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  endInsertRows();
}

void FolderListModel::applyOrder(const std::vector<int>& order) {
  if (order.size() != _entries.size()) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> newRowOf(order.size());
  // Turns the order round: {2, 0, 1} becomes {1, 2, 0}, so old row 0 is now row 1. The persistent
  // indexes need this direction so that the selection and the current row stay with their entries.
  for (std::size_t i = 0; i < order.size(); ++i) newRowOf[order[i]] = static_cast<int>(i);
  const QModelIndexList persistent = persistentIndexList();
  for (const QModelIndex& old : persistent) {
    if (old.row() >= 0 && old.row() < static_cast<int>(newRowOf.size())) {
      changePersistentIndex(old, index(newRowOf[old.row()], old.column()));
    }
  }
  std::vector<FolderEntry> sorted;
  sorted.reserve(_entries.size());
  // Entries are moved out, so each old row may occur only once in the order.
  for (int from : order) sorted.push_back(std::move(_entries[from]));
  _entries = std::move(sorted);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int FolderListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(_entries.size());
}

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
  const FolderEntry* e = index.isValid() ? entryAt(index.row()) : nullptr;
  if (!e) return {};
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return e->name;
    case IsFolderRole: return e->isFolder;
    default: return {};
  }
}

Qt::ItemFlags FolderListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

const FolderEntry* FolderListModel::entryAt(int row) const {
  if (row < 0 || row >= static_cast<int>(_entries.size())) return nullptr;
  // The pointer holds only until the rows next change, so callers copy what they need before
  // starting another listing.
  return &_entries[row];
}

int FolderListModel::rowOf(const QString& name) const {
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    // An exact match, with case, unlike the sorting.
    if (_entries[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zentrel
