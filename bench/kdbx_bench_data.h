/*
 * Builds a database whose field texts and attachment bytes depend only on the entry count, so
 * separate runs work on like content. generate() saves what generateFile() builds, and
 * generateFile() takes its key from credentials() and its derivation cost from setAesKdf().
 * Whoever opens the saved bytes needs the same credentials(). The other helpers report machine
 * load and read command-line options.
 */
#pragma once

// The databases the KDBX benchmarks work on: KDBX 4 with AES-KDF, entries of
// five fields each (the password protected) spread over 20 groups, and ten
// attachments of 20 KB.

#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "kdbx/kdbx.h"

namespace kdbx_bench {

inline constexpr const char* kPassword = "bench";

inline kdbx::CredentialsPtr credentials() {
  return kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QString::fromLatin1(kPassword)));
}

// AES-KDF with a fixed salt and the given rounds.
inline void setAesKdf(kdbx::KdbxFile& file, uint64_t rounds) {
  using namespace kdbx;
  VarDictionary aes;
  aes.set(ValueType::typeBytes, QStringLiteral("$UUID"), VarValue(KdfIds::aesKdf().toBytes()));
  aes.set(ValueType::typeBytes, QStringLiteral("S"), VarValue(QByteArray(32, 's')));
  aes.set(ValueType::typeUInt64, QStringLiteral("R"), VarValue(rounds));
  file.header().writeKdfParameters(aes);
}

// The machine's load averages, as /proc/loadavg gives them ("1.20 0.90 0.80").
inline std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return "?";
  double a = 0, b = 0, c = 0;
  // Parsing stops after the three averages and ignores the rest of the line; fewer than three
  // numbers gives "?".
  if (std::sscanf(line, "%lf %lf %lf", &a, &b, &c) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// The value of "name=value" among the arguments, else the fallback.
inline QString optionValue(const QStringList& args, const QString& name, const QString& fallback) {
  for (const auto& a : args) {
    // The first match wins, and "--keep=" yields an empty string, not the fallback.
    if (a.startsWith(name + QLatin1Char('='))) return a.mid(name.size() + 1);
  }
  return fallback;
}

inline std::shared_ptr<kdbx::KdbxFile> generateFile(int entries, uint64_t rounds) {
  using namespace kdbx;
  KdbxFormat format;
  auto file = format.create(credentials(), QStringLiteral("Bench"));
  setAesKdf(*file, rounds);
  std::vector<std::shared_ptr<KdbxGroup>> groups;
  for (int g = 0; g < 20; ++g) {
    groups.push_back(file->createGroup(file->rootGroup(), QStringLiteral("Group %1").arg(g)));
  }
  // 1000 entries give a step of 100, so entries 0, 100, ... 900 carry files. 25 entries give a
  // step of 2, where the limit of ten below stops after entry 18. Under 10 entries, each gets one.
  const int attachmentEvery = entries >= 10 ? entries / 10 : 1;
  for (int i = 0; i < entries; ++i) {
    // Entry 0 must land in Group 0: the peer's edit command addresses "Group 0/Entry 0".
    auto e = file->createEntry(groups[size_t(i % 20)]);
    e->setString(KdbxKeyCommon::title(), PlainValue::create(QStringLiteral("Entry %1").arg(i)));
    e->setString(KdbxKeyCommon::userName(), PlainValue::create(QStringLiteral("user%1@example.org").arg(i)));
    e->setString(KdbxKeyCommon::password(), ProtectedValue::create(QStringLiteral("pw-%1-secret").arg(i)));
    e->setString(KdbxKeyCommon::url(), PlainValue::create(QStringLiteral("https://site%1.example.org/login").arg(i)));
    e->setString(KdbxKey("Notes"), PlainValue::create(QStringLiteral("Some notes for entry %1").arg(i)));
    if (i % attachmentEvery == 0 && i / attachmentEvery < 10) {
      QByteArray data(20000, '\0');
      // The pattern repeats every 256 bytes and i shifts its start, so attachments differ unless
      // their entry numbers are a multiple of 256 apart.
      for (int b = 0; b < data.size(); ++b) data[b] = char((b * 31 + i) & 0xff);
      e->createBinary(data, QStringLiteral("file%1.bin").arg(i));
    }
  }
  return file;
}

// The file's bytes.
inline QByteArray generate(int entries, uint64_t rounds) {
  // The temporary pointer keeps the database alive until waitFor() has the result of save().
  return QCoro::waitFor(generateFile(entries, rounds)->save());
}

}  // namespace kdbx_bench
