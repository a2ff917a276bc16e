// What the reliability tests read of a task: the text of the error it ends
// with, and the content a URL source loads.
#pragma once

#include <exception>
#include <memory>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "../../support/task_wait.h"
#include "app/storage/file_source_url.h"

namespace zentrel::test {

// The text of the error the task ends with ("" when it succeeds).
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  try {
    test::wait(std::move(task));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// The content of the last copy a URL source loads.
inline QCoro::Task<QByteArray> urlLoad(std::shared_ptr<FileSourceUrl> source) {
  QByteArray bytes;
  auto copies = source->load();
  for (auto it = co_await copies.begin(); it != copies.end(); co_await ++it) bytes = (*it).content();
  co_return bytes;
}

}  // namespace zentrel::test
