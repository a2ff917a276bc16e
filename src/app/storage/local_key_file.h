#pragma once

// A key file chosen by its path. Only a regular file is read: a named pipe,
// a device, a socket or a folder is refused at once, in words, without being
// opened. The file is read in pieces off the user-interface thread, and only
// its key is kept (KeyFileReader): a file of any size costs bounded memory.

#include <QString>
#include <qcoro/qcorotask.h>

#include "base/cancellation.h"
#include "kdbx/crypto/credentials.h"

namespace zentrel {

class LocalKeyFile {
 public:
  // The size of the pieces the file is read in: small enough that the
  // buffer comes from the heap, where the system copies into it fastest
  // (a freshly mapped buffer of a MiB took four times as long to fill), and
  // that a cancellation is seen within well under a millisecond.
  static constexpr qsizetype kPieceSize = qsizetype(64) << 10;

  // Reads the key of the file at `path`, on the calling thread (blocking).
  // FileSystemException with words when the path leads to no regular file or
  // the file cannot be read; OperationCancelledException once `cancel` is set
  // (checked between pieces).
  static kdbx::KeyFileCredentials read(const QString& path, const CancelFlag& cancel = nullptr);

  // The same on a worker thread. A cancellation ends the wait at once; the
  // worker stops at its next piece.
  static QCoro::Task<kdbx::KeyFileCredentials> readInBackground(QString path,
                                                                CancellationPtr cancellation = nullptr);

  // "\"<path>\" is not a file that can be read as a key file."
  static QString notAKeyFileWords(const QString& path);
};

}  // namespace zentrel
