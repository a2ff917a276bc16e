#pragma once

// Removes the temporary copies of opened attachments when the last open
// database closes (locking closes them all) and when it goes away (exit).

#include <QObject>

#include "base/value_stream.h"

namespace zentrel {

class KdbxBloc;

class TempFileCleanup : public QObject {
  Q_OBJECT
 public:
  TempFileCleanup(KdbxBloc& bloc, QObject* parent = nullptr);
  ~TempFileCleanup() override;

 private:
  Subscription _subscription;
  bool _hadOpenFiles = false;
};

}  // namespace zentrel
