#include "app/bloc/kdbx_file_pages.h"

#include <QTimer>

#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_meta.h"

namespace zentrel {

KdbxFilePages::KdbxFilePages(const std::shared_ptr<kdbx::KdbxFile>& file, QString sourceName)
    : _file(file), _sourceName(std::move(sourceName)), _showTimer(new QTimer(this)) {
  _showTimer->setSingleShot(true);
  _showTimer->setInterval(kShowSavingAfterMs);
  connect(_showTimer, &QTimer::timeout, this, [this]() {
    if (_saves == 0 || _showsSaving) return;
    _showsSaving = true;
    emit savingChanged();
  });
}

KdbxFilePages::~KdbxFilePages() = default;

QString KdbxFilePages::closedMessage() {
  return QStringLiteral("The database was closed; what it holds can no longer be shown, copied or changed.");
}

std::shared_ptr<kdbx::KdbxFile> KdbxFilePages::file() const { return _open ? _file.lock() : nullptr; }

QString KdbxFilePages::displayName() const {
  const std::shared_ptr<kdbx::KdbxFile> open = file();
  if (!open || open->isDisposed()) return _lastName.isNull() ? _sourceName : _lastName;
  // A database opened from its recent-file record has the name it held
  // then as its source's name, one opened through a dialog its file's name:
  // the database's own name goes first, so both read alike.
  QString name;
  try {
    name = open->meta()->databaseName().get().value_or(QString());
  } catch (const std::exception&) {
    name.clear();
  }
  _lastName = name.trimmed().isEmpty() ? _sourceName : name;
  return _lastName;
}

void KdbxFilePages::saveStarted() {
  ++_saves;
  if (_saves == 1) {
    _showTimer->start();
    emit savingChanged();
  }
}

void KdbxFilePages::saveFinished(bool succeeded) {
  if (_saves == 0) return;
  --_saves;
  _lastSaveFailed = !succeeded;
  if (_saves == 0) {
    _showTimer->stop();
    _showsSaving = false;
    emit savingChanged();
  }
  emit saveEnded(succeeded);
}

void KdbxFilePages::merged() {
  if (_open) emit reloaded();
}

void KdbxFilePages::close() {
  if (!_open) return;
  _open = false;
  emit closed();
}

}  // namespace zentrel
