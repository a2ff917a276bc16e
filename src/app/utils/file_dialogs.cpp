/*
 * Answers open and save requests from two separate queues, oldest answer first, and ignores the
 * parent widget.
 */
#include "app/utils/file_dialogs.h"

namespace zentrel {

// NativeFileDialogs shows the application's own chooser: it is defined with
// it, in app/ui/dialogs/file_chooser.cpp.

QCoro::Task<std::optional<QString>> ScriptedFileDialogs::openFile(QWidget*, OpenFileRequest request) {
  // Kept before the check, so a request that finds no answer is still recorded.
  _openRequests.push_back(std::move(request));
  // Thrown inside a coroutine, this reaches the caller when it awaits the task.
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
