#pragma once

// The owner of the pages shown for one open database (`KdbxFilePages`). The
// registry makes one for each database it opens and tells it what happens to
// the database: that it closed (every page of it goes then: a page must not
// outlive its database, nor hold its secrets on screen), that a save of it
// runs and when it ended, and that a reload merged another copy into it. A
// page asks its owner about its database, never the registry's list of files.
//
//   auto pages = bloc->pagesOf(*entry->file());
//   connect(pages.get(), &KdbxFilePages::closed, this, [this]() { leave(); });

#include <memory>

#include <QObject>
#include <QString>

class QTimer;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class KdbxFilePages : public QObject {
  Q_OBJECT
 public:
  // How long a save runs before its pages show that it is under way.
  static constexpr int kShowSavingAfterMs = 500;

  explicit KdbxFilePages(const std::shared_ptr<kdbx::KdbxFile>& file, QString sourceName);
  ~KdbxFilePages() override;

  // Until `closed`: the database is open (and registered).
  bool isOpen() const { return _open; }
  // The database while it is open; null after it closed.
  std::shared_ptr<kdbx::KdbxFile> file() const;
  // The name the user knows the database by, the same whichever way it was
  // opened (a file dialog, a recent file, a cloud browser): the name the
  // database holds, else its file's display name. After the close: the
  // name it had then.
  QString displayName() const;

  // A save of the database has started and not ended yet (also a save that
  // waits for the one before it).
  bool isSaving() const { return _saves > 0; }
  // A save has been running for longer than half a second and goes on.
  bool showsSaving() const { return _showsSaving; }
  // Whether the last save of the database that ended failed.
  bool lastSaveFailed() const { return _lastSaveFailed; }

  // The words for what reached a database that is closed (OK only).
  static QString closedTitle() { return QStringLiteral("Database Closed"); }
  static QString closedMessage();

 signals:
  // The database closed: every page of it goes now.
  void closed();
  // isSaving() or showsSaving() changed.
  void savingChanged();
  // A save ended (after `savingChanged` when it was the last one running).
  void saveEnded(bool succeeded);
  // A reload merged another copy of the database into the open one: pages
  // bring what they show up to date and keep what the user typed.
  void reloaded();
  // A save whose wait had ended (the user was told that it still writes)
  // has written the file whole after all.
  void lateSaveLanded();

 public:
  // --- the registry's side ---------------------------------------------------
  // The display name of the database's file source.
  void setDisplayName(QString name) { _sourceName = std::move(name); }
  // A save of the database starts (also one that waits for another) / ends.
  void saveStarted();
  void saveFinished(bool succeeded);
  // A reload merged another copy into the database.
  void merged();
  // A save that went on after its wait ended has written the file whole.
  void lateSaveEnded() {
    if (_open) emit lateSaveLanded();
  }
  // The database left the registry; emits `closed` once.
  void close();

 private:

  std::weak_ptr<kdbx::KdbxFile> _file;
  QString _sourceName;
  // The name shown last while the database was open.
  mutable QString _lastName;
  bool _open = true;
  int _saves = 0;
  bool _showsSaving = false;
  bool _lastSaveFailed = false;
  QTimer* _showTimer;
};

}  // namespace zentrel
