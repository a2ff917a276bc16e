#pragma once

// What the file chooser shows of a folder: its sub-folders and files, as a
// list model. The window's thread never asks the file system: the folder is
// read on threads of the blocking lane (base/off_thread.h) a bounded chunk at
// a time, each chunk's rows added as it comes, and once the folder is read
// its rows are sorted on a worker (folders first, then by name as people
// read numbers). A disk that takes longer than a moment over a chunk is
// named in words while the model waits on; a folder that is left (another
// one listed, the model gone) is not waited for any more, and whatever its
// stuck thread reads later is dropped.
//
// Names are what the folder holds; hidden ones (a leading dot) are not
// shown, nor files of other types where the model is given extensions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include "base/cancellation.h"

namespace zentrel {

struct FolderEntry {
  QString name;
  bool isFolder = false;
};

class FolderListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Roles { IsFolderRole = Qt::UserRole + 1, NameRole };
  enum class State {
    idle,     // nothing listed yet
    reading,  // chunks come
    silent,   // the disk has not answered for a while; still waited for
    done,     // read and sorted
    failed,   // the folder cannot be read (failure() says why)
  };

  explicit FolderListModel(QObject* parent = nullptr);
  ~FolderListModel() override;

  // Only files whose names end in one of these (without the dot, any case);
  // empty: every file. Folders always show.
  void setExtensions(QStringList extensions);

  // Lists the folder (an absolute path); the rows shown before go at once.
  void list(const QString& folder);
  const QString& folder() const { return _folder; }
  State state() const { return _state; }
  // Why the folder cannot be read (state failed), in words.
  const QString& failure() const { return _failure; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  const FolderEntry* entryAt(int row) const;
  // The row of the entry of that name; -1 when there is none.
  int rowOf(const QString& name) const;

  // How long a chunk may take before the disk is named as not answering
  // (tests shorten it; none: the default).
  static void setSilenceBound(std::optional<std::chrono::milliseconds> bound);
  static std::chrono::milliseconds silenceBound();

  // The most entries one call into the file system reads.
  static constexpr int kChunkEntries = 2048;

 signals:
  void stateChanged();

 private:
  struct Cursor;
  static QCoro::Task<void> run(QPointer<FolderListModel> self, std::shared_ptr<Cursor> cursor, CancelFlag cancel);
  void setState(State state, QString failure = QString());
  void append(std::vector<FolderEntry> entries);
  void applyOrder(const std::vector<int>& order);
  void stopListing();

  QString _folder;
  QStringList _extensions;
  std::vector<FolderEntry> _entries;
  State _state = State::idle;
  QString _failure;
  std::shared_ptr<std::atomic<int32_t>> _cancel;
  QTimer _silence;
};

}  // namespace zentrel
