/*
 * Puts values on the clipboard and takes them back when their database closes. The public
 * functions pass to one follower object, created on first use as a child of the application;
 * without an application or clipboard they do nothing. A direct copy is followed at once, while a
 * prepared one waits until the clipboard's change signal shows that very data object. The follower
 * knows its copy by the address of the data, and a flag makes the signal handler skip the
 * follower's own writes.
 */
#include "app/ui/widgets/database_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>

#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("database_clipboard");
  return l;
}

// Follows the clipboard for the program's life: the copy last put there
// from a database, until something else replaces it.
class Follower : public QObject {
 public:
  static Follower* instance() {
    // Becomes null when the application deletes its child, so a later call does not reach a dead
    // follower.
    static QPointer<Follower> follower;
    if (!follower) {
      QCoreApplication* app = QCoreApplication::instance();
      if (!app || !QGuiApplication::clipboard()) return nullptr;
      follower = new Follower(app);
    }
    return follower;
  }

  void copy(const QString& text, DatabaseClipboard::Kind kind, const std::shared_ptr<KdbxFilePages>& from) {
    if (from && !from->isOpen()) {
      // Nothing of a closed database is copied (a path that still knew it).
      logger().info(QStringLiteral("A value of a closed database was not copied."));
      return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* data = new QMimeData();
    data->setText(text);
    mark(data, kind);
    // The change handler skips our own write, so the record of the former copy has to be dropped
    // here.
    forget();
    _setting = true;
    clipboard->setMimeData(data, QClipboard::Clipboard);
    _setting = false;
    follow(data, from);
  }

  void prepare(QMimeData* data, DatabaseClipboard::Kind kind, const std::shared_ptr<KdbxFilePages>& from) {
    if (!data) return;
    mark(data, kind);
    // Only the latest prepared data is remembered. Its database is held weakly, so that a copy
    // still waiting does not keep the pages alive.
    _pending = data;
    _pendingFrom = from;
  }

  static void mark(QMimeData* data, DatabaseClipboard::Kind kind) {
    if (kind != DatabaseClipboard::Kind::secret) return;
    data->setData(QString::fromLatin1(DatabaseClipboard::kPasswordManagerHint), QByteArray(DatabaseClipboard::kSecret));
  }

  bool holds() const {
    if (!_copied) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Compares the object, not the text: the same words copied from elsewhere are different data
    // and do not count as ours.
    return clipboard && clipboard->mimeData(QClipboard::Clipboard) == _copied.data();
  }

  void clear() {
    // Taken before forget, which resets the pointer that holds() reads.
    const QPointer<QMimeData> held = holds() ? _copied : nullptr;
    forget();
    clearHeld(held);
  }

 private:
  explicit Follower(QObject* parent) : QObject(parent) {
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this]() {
      if (_setting) return;
      QClipboard* clipboard = QGuiApplication::clipboard();
      // A text editor's copy of a database's value landed.
      if (_pending && clipboard->mimeData(QClipboard::Clipboard) == _pending.data()) {
        QPointer<QMimeData> data = _pending;
        const std::shared_ptr<KdbxFilePages> from = _pendingFrom.lock();
        _pending = nullptr;
        _pendingFrom.reset();
        forget();
        // The database closed between preparing and landing. Its closed signal came before
        // anything here was connected to it, so the value is taken off now.
        if (from && !from->isOpen()) {
          clearHeld(data);
          return;
        }
        follow(data, from);
        return;
      }
      // Another copy took the place of ours (in this program or another).
      forget();
    });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this]() { clear(); });
  }

  // The clipboard owns the data now; it deletes it when something else
  // takes its place.
  void follow(QMimeData* data, const std::shared_ptr<KdbxFilePages>& from) {
    // A value of no database is left unfollowed, and holds() is then false for it.
    if (!from || !data) return;
    _copied = data;
    _closed = connect(from.get(), &KdbxFilePages::closed, this, [this]() {
      logger().fine(QStringLiteral("The database of the value on the clipboard closed."));
      clear();
    });
  }

  void clearHeld(const QPointer<QMimeData>& data) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Whatever has replaced the value in the meantime stays: the clipboard is emptied only while
    // it shows this very object.
    if (!data || clipboard->mimeData(QClipboard::Clipboard) != data.data()) return;
    _setting = true;
    clipboard->clear(QClipboard::Clipboard);
    _setting = false;
  }

  void forget() {
    _copied = nullptr;
    // Without this, closing the database of an earlier copy would clear a value copied later from
    // another one.
    if (_closed) disconnect(_closed);
    _closed = {};
  }

  QPointer<QMimeData> _pending;
  std::weak_ptr<KdbxFilePages> _pendingFrom;
  // Null while nothing is followed, and also once the clipboard has deleted the data, so it does
  // not dangle.
  QPointer<QMimeData> _copied;
  QMetaObject::Connection _closed;
  bool _setting = false;
};

}  // namespace

void DatabaseClipboard::copy(const QString& text, Kind kind, const std::shared_ptr<KdbxFilePages>& from) {
  if (Follower* follower = Follower::instance()) follower->copy(text, kind, from);
}

void DatabaseClipboard::copy(const QString& text, Kind kind, const KdbxBloc* bloc, const kdbx::KdbxFile* file) {
  copy(text, kind, bloc && file ? bloc->pagesOf(*file) : nullptr);
}

void DatabaseClipboard::prepare(QMimeData* data, Kind kind, const std::shared_ptr<KdbxFilePages>& from) {
  if (Follower* follower = Follower::instance()) follower->prepare(data, kind, from);
}

void DatabaseClipboard::prepare(QMimeData* data, Kind kind, const KdbxBloc* bloc, const kdbx::KdbxFile* file) {
  prepare(data, kind, bloc && file ? bloc->pagesOf(*file) : nullptr);
}

bool DatabaseClipboard::holdsDatabaseValue() {
  Follower* follower = Follower::instance();
  return follower && follower->holds();
}

void DatabaseClipboard::clearDatabaseValue() {
  if (Follower* follower = Follower::instance()) follower->clear();
}

}  // namespace zentrel
