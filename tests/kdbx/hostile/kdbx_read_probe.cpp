// Reads one database file and prints how the read ended: "opened",
// "unsupported: <hint>", "corrupted: <message>", "invalid key" or
// "other: <what>". Used by the tests that read under a memory limit of their
// own (set by the shell that starts this program).
//
//   kdbx_read_probe <file> <password>

#include <cstdio>
#include <new>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <qcoro/qcorotask.h>

#include "kdbx/kdbx.h"

namespace {

QCoro::Task<QString> outcome(QByteArray bytes, QString password) {
  try {
    auto reading = kdbx::KdbxFormat(nullptr).read(
        std::move(bytes), kdbx::Credentials::create(kdbx::ProtectedValue::fromString(password)));
    co_await std::move(reading);
    co_return QStringLiteral("opened");
  } catch (const kdbx::KdbxCorruptedFileException& e) {
    co_return QStringLiteral("corrupted: ") + e.message.value_or(QStringLiteral("null"));
  } catch (const kdbx::KdbxUnsupportedException& e) {
    co_return QStringLiteral("unsupported: ") + e.hint;
  } catch (const kdbx::KdbxInvalidKeyException&) {
    co_return QStringLiteral("invalid key");
  } catch (const std::bad_alloc&) {
    co_return QStringLiteral("other: std::bad_alloc");
  } catch (const std::exception& e) {
    co_return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("usage: kdbx_read_probe <file> <password>\n", stderr);
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fputs("cannot read the file\n", stderr);
    return 2;
  }
  QByteArray bytes = file.readAll();
  file.close();
  const QString result = QCoro::waitFor(outcome(std::move(bytes), QString::fromLocal8Bit(argv[2])));
  std::fputs(result.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
