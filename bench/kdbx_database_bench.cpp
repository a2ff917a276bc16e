// Generates a 10,000-entry database (5 fields each, a few attachments,
// AES-KDF with few rounds so the derivation does not dominate) and prints the
// time to read it, to save it, and the peak memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "kdbx/kdbx.h"

using namespace kdbx;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto credentials = Credentials::create(ProtectedValue::fromString(QStringLiteral("bench")));
  KdbxFormat format;

  auto start = std::chrono::steady_clock::now();
  auto file = format.create(credentials, QStringLiteral("Bench"));
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 's')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(uint64_t(1000)));
  file->header().writeKdfParameters(aes);
  std::vector<std::shared_ptr<KdbxGroup>> groups;
  for (int g = 0; g < 20; ++g) groups.push_back(file->createGroup(file->rootGroup(), QStringLiteral("Group %1").arg(g)));
  for (int i = 0; i < 10000; ++i) {
    auto e = file->createEntry(groups[size_t(i % 20)]);
    e->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry %1").arg(i)));
    e->setString(KdbxKeyCommon::userName(), PlainValue::create(QStringLiteral("user%1@example.org").arg(i)));
    e->setString(KdbxKeyCommon::password(), ProtectedValue::create(QStringLiteral("pw-%1-secret").arg(i)));
    e->setString(KdbxKeyCommon::url(), PlainValue::create(QStringLiteral("https://site%1.example.org/login").arg(i)));
    e->setString(KdbxKey("Notes"), PlainValue::create(QStringLiteral("Some notes for entry %1").arg(i)));
    if (i % 1000 == 0) e->createBinary(QByteArray(20000, char('a' + i % 26)), QStringLiteral("file%1.bin").arg(i));
  }
  std::printf("generate: %.0f ms\n", msSince(start));

  start = std::chrono::steady_clock::now();
  const QByteArray bytes = QCoro::waitFor(file->save());
  std::printf("save (new, %lld bytes): %.0f ms\n", static_cast<long long>(bytes.size()), msSince(start));
  file.reset();

  start = std::chrono::steady_clock::now();
  auto opened = QCoro::waitFor(format.read(bytes, credentials));
  std::printf("read: %.0f ms (%zu entries)\n", msSince(start), opened->rootGroup()->getAllEntries().size());

  opened->rootGroup()->getAllEntries().front()->setString(KdbxKeyCommon::title(),
                                                          PlainValue::create(QStringLiteral("changed")));
  start = std::chrono::steady_clock::now();
  const QByteArray again = QCoro::waitFor(opened->save());
  std::printf("save (opened, changed): %.0f ms (%lld bytes)\n", msSince(start), static_cast<long long>(again.size()));
  std::printf("peak memory: %ld MiB\n", peakRssKiB() / 1024);
  return 0;
}
