#include "app/utils/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace zentrel {

namespace {

QCoro::Task<std::optional<QString>> runDialog(QFileDialog* dialog) {
  QPointer<QFileDialog> guard(dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  const int result = co_await qCoro(dialog, &QDialog::finished);
  std::optional<QString> path;
  if (guard && result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) path = guard->selectedFiles().constFirst();
  if (guard) guard->deleteLater();
  co_return path;
}

}  // namespace

QCoro::Task<std::optional<QString>> NativeFileDialogs::openFile(QWidget* parent, OpenFileRequest request) {
  auto* dialog = new QFileDialog(parent, request.title, request.directory);
  dialog->setObjectName(QStringLiteral("openFileDialog"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (!request.extensions.isEmpty()) {
    QStringList patterns;
    for (const QString& ext : request.extensions) patterns << QStringLiteral("*.") + ext;
    dialog->setNameFilter(request.typeGroupLabel + QStringLiteral(" (") + patterns.join(u' ') + QStringLiteral(")"));
  }
  auto running = runDialog(dialog);
  co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> NativeFileDialogs::saveFile(QWidget* parent, SaveFileRequest request) {
  auto* dialog = new QFileDialog(parent, request.title, request.directory);
  dialog->setObjectName(QStringLiteral("saveFileDialog"));
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  if (!request.suggestedName.isEmpty()) dialog->selectFile(request.suggestedName);
  auto running = runDialog(dialog);
  co_return co_await std::move(running);
}

QCoro::Task<std::optional<QString>> ScriptedFileDialogs::openFile(QWidget*, OpenFileRequest request) {
  _openRequests.push_back(std::move(request));
  if (_openAnswers.empty()) throw std::logic_error("No scripted answer for the open-file dialog.");
  std::optional<QString> answer = std::move(_openAnswers.front());
  _openAnswers.pop_front();
  co_return answer;
}

QCoro::Task<std::optional<QString>> ScriptedFileDialogs::saveFile(QWidget*, SaveFileRequest request) {
  _saveRequests.push_back(std::move(request));
  if (_saveAnswers.empty()) throw std::logic_error("No scripted answer for the save-file dialog.");
  std::optional<QString> answer = std::move(_saveAnswers.front());
  _saveAnswers.pop_front();
  co_return answer;
}

}  // namespace zentrel
