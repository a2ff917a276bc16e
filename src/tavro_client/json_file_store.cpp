/*
 * Handles the file of a JSON store: finds its path once, reads the document within a size and
 * depth limit, and replaces it atomically. When reading fails because of the content, the file
 * goes through keepAside first and the caller gets none, so a later write cannot destroy the only
 * copy. When opening or reading itself fails, the error is thrown and the file stays where it is.
 * Writing keeps to the reader's size limit.
 */
#include "tavro_client/json_file_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "base/bounded_json.h"

namespace tavro::detail {

JsonFileStoreFiles::JsonFileStoreFiles(QString name, DirectoryProvider directory)
    : _name(std::move(name)), _directory(std::move(directory)) {}

// The directory is asked for on the first call and the path is kept. If the provider throws,
// nothing is kept and the next call asks again.
QCoro::Task<QString> JsonFileStoreFiles::path() {
  if (!_path) {
    auto resolving = _directory();
    const QString dir = co_await resolving;
    _path = QDir(dir).filePath(_name + QStringLiteral(".json"));
  }
  const QString p = *_path;
  co_return p;
}

std::optional<JsonFileStoreFiles::Json> JsonFileStoreFiles::readDocument(const QString& path) const {
  QFile file(path);
  if (!file.exists()) {
    _logger.fine(QStringLiteral("No stored ") + _name + QStringLiteral(" yet, using the default."));
    return std::nullopt;
  }
  if (!file.open(QIODevice::ReadOnly)) throw JsonFileStoreException(path, file.errorString());
  const QString tooLarge = QStringLiteral("larger than ") + zentrel::formatMiB(kMaxFileBytes);
  if (file.size() > kMaxFileBytes) {
    // Closed before keepAside, since some platforms refuse to rename an open file.
    file.close();
    keepAside(path, tooLarge);
    return std::nullopt;
  }
  // Read in pieces and counted: the file may have grown since its size was
  // asked, or not tell its size at all.
  QByteArray text;
  for (;;) {
    char piece[64 * 1024];
    const qint64 got = file.read(piece, qint64(sizeof piece));
    if (got < 0) throw JsonFileStoreException(path, file.errorString());
    if (got == 0) break;
    // Checked before appending, so the buffer never exceeds the limit; a file of exactly
    // kMaxFileBytes is still accepted.
    if (text.size() + got > kMaxFileBytes) {
      text.clear();
      file.close();
      keepAside(path, tooLarge);
      return std::nullopt;
    }
    text.append(piece, qsizetype(got));
  }
  file.close();
  // Blanks alone count as empty too. Such a file stays in place, as it holds nothing worth
  // keeping.
  if (text.trimmed().isEmpty()) {
    _logger.warning(QStringLiteral("Stored file ") + path + QStringLiteral(" is empty, using the default."));
    return std::nullopt;
  }
  // The depth is measured on the raw text, before the parser builds nested values from it.
  if (const auto at = zentrel::jsonTooDeepAt(text)) {
    keepAside(path, QStringLiteral("nested deeper than %1 levels at byte %2")
                        .arg(zentrel::kMaxJsonDepth)
                        .arg(qulonglong(*at)));
    return std::nullopt;
  }
  try {
    return Json::parse(text.constData(), text.constData() + text.size());
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text it read: only the offset.
    keepAside(path, QStringLiteral("not a JSON document, error at byte ") + QString::number(e.byte));
    return std::nullopt;
  } catch (const Json::exception& e) {
    // A number past what a double holds (1e400): the parser's id alone.
    keepAside(path, QStringLiteral("not a JSON document this program can read (error %1)").arg(e.id));
    return std::nullopt;
  }
}

void JsonFileStoreFiles::keepAside(const QString& path, const QString& reason) const {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
  const QString aside = path + QStringLiteral(".broken-") + stamp;
  // Neither call overwrites an existing target, so a name already taken makes both fail and ends
  // in the exception. After a copy the original is still in place, and the next write replaces it.
  if (!QFile::rename(path, aside) && !QFile::copy(path, aside)) {
    _logger.severe(QStringLiteral("Unable to read ") + path + QStringLiteral(" (") + reason +
                   QStringLiteral(") and unable to move it aside."));
    throw JsonFileStoreException(path, reason);
  }
  _logger.severe(QStringLiteral("Unable to read ") + path + QStringLiteral(" (") + reason +
                 QStringLiteral("). Kept it as ") + QFileInfo(aside).fileName() +
                 QStringLiteral(" and starting from the default."));
}

void JsonFileStoreFiles::writeDocument(const QString& path, const Json& document) const {
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character instead
  // of making dump() throw.
  const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  // What could not be read back is not written: the previous file stays.
  if (qint64(text.size()) > kMaxFileBytes) {
    throw JsonFileStoreException(path, QStringLiteral("the value would be larger than ") +
                                           zentrel::formatMiB(kMaxFileBytes));
  }
  // The bytes go to a temporary file that takes the target's place only in commit(); leaving
  // earlier keeps the old file.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw JsonFileStoreException(path, file.errorString());
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    const QString error = file.errorString();
    file.cancelWriting();
    throw JsonFileStoreException(path, error);
  }
  if (!file.commit()) throw JsonFileStoreException(path, file.errorString());
}

}  // namespace tavro::detail
