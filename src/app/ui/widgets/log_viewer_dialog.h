#pragma once

// Shows the lines a MemoryAppender collected: the title, the buffer's whole
// text at half the normal size in a scrollable area (redrawn whenever the
// buffer changes) and "Ok".

#include <memory>

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

#include "base/value_stream.h"

class QPlainTextEdit;

namespace zentrel {

class StringBufferWrapper;

class LogViewerDialog : public QDialog {
  Q_OBJECT
 public:
  // The buffer must outlive the dialog (keepAlive may hold its owner).
  LogViewerDialog(QString title, StringBufferWrapper& buffer, std::shared_ptr<const void> keepAlive = nullptr,
                  QWidget* parent = nullptr);
  ~LogViewerDialog() override;

  // Route "/dialog/log"; completes when closed.
  static QCoro::Task<void> open(QWidget* context, QString title, StringBufferWrapper& buffer,
                                std::shared_ptr<const void> keepAlive = nullptr);

  QPlainTextEdit* textView() const { return _text; }
  void refresh();

 private:
  StringBufferWrapper& _buffer;
  std::shared_ptr<const void> _keepAlive;
  QPlainTextEdit* _text;
  Subscription _subscription;
};

}  // namespace zentrel
