#pragma once

// The codec service of the format library: KDBX 3.1 / 4.x bytes and
// credentials to an open database (read), a new 4.0 database (create), and an
// open database back to bytes (save). It holds only the Argon2 implementation
// and is cheap to copy.

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "base/cancellation.h"
#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/credentials.h"

namespace kdbx {

class KdbxFile;

class KdbxFormat {
 public:
  // Without an implementation, Argon2 runs through a new Argon2Runner.
  explicit KdbxFormat(std::shared_ptr<Argon2> argon2 = nullptr);

  const std::shared_ptr<Argon2>& argon2() const { return _argon2; }

  // Opens a file. Errors: KdbxInvalidKeyException (wrong credentials),
  // KdbxCorruptedFileException, KdbxUnsupportedException and the general
  // kinds, as the envelope and the document loader raise them.
  // An empty file fails with KdbxEmptyFileException, bytes without the KDBX
  // signature with KdbxNotKdbxFileException.
  // Only the header, the key derivation's start and the check of the
  // credentials run on the calling thread: the derivation, and the
  // decryption, decompression, parse and model build after it (the part of
  // a read that grows with the file), run on worker threads. A set `cancel`
  // flag stops any of them within milliseconds (the document's parse itself
  // once it is done): zentrel::OperationCancelledException.
  //
  // The file is decrypted where its bytes lie when the read holds them alone
  // (else in a copy of its own). `keyAccepted` runs on the calling thread
  // once the credentials are known to be right, before the bytes are
  // touched: a caller that keeps the bytes elsewhere may let go of them there.
  // Up to then the bytes are left as they were.
  QCoro::Task<std::shared_ptr<KdbxFile>> read(QByteArray bytes, CredentialsPtr credentials,
                                              zentrel::CancelFlag cancel = nullptr,
                                              std::function<void()> keyAccepted = {}) const;
  // What the bytes alone tell, before any credentials are asked for:
  // KdbxEmptyFileException, KdbxNotKdbxFileException, KdbxUnsupportedException
  // for a KDBX version other than 3.x and 4.x, KdbxCorruptedFileException for
  // a header that is damaged or cut off (or, in 4.x, does not match its hash)
  // and for a file that ends before its encrypted content does. Returns
  // normally when nothing is wrong that the credentials would not be needed
  // to see.
  static void checkFile(QByteArrayView bytes);
  // A new KDBX 4.0 database (AES, gzip, Argon2d, ChaCha20 inner stream) whose
  // root group and database name are `name`. No key derivation runs.
  std::shared_ptr<KdbxFile> create(CredentialsPtr credentials, const QString& name) const;
  // The complete bytes of the file, under the file's save lock: saves of one
  // file run one after the other, the lock is released whether the save
  // succeeds or fails, and a failed save leaves the dirty set as it was.
  QCoro::Task<QByteArray> save(std::shared_ptr<KdbxFile> file) const;
  // How long a save's writing of the document holds the event loop at a time
  // (a large database is written in pieces of about this length; a change in
  // between has it written again in one piece).
  std::chrono::milliseconds saveSlice() const { return _saveSlice; }
  void setSaveSlice(std::chrono::milliseconds slice) { _saveSlice = slice; }

 private:
  QCoro::Task<QByteArray> saveSynchronized(std::shared_ptr<KdbxFile> file) const;

  std::shared_ptr<Argon2> _argon2;
  std::chrono::milliseconds _saveSlice{8};
};

}  // namespace kdbx
