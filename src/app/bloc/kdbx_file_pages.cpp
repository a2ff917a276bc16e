#include "app/bloc/kdbx_file_pages.h"

#include <QTimer>

#include "kdbx/kdbx_file.h"

namespace zentrel {

KdbxFilePages::KdbxFilePages(const std::shared_ptr<kdbx::KdbxFile>& file, QString displayName)
    : _file(file), _displayName(std::move(displayName)), _showTimer(new QTimer(this)) {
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
