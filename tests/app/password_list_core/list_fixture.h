#pragma once

// Small databases for the list tests, built in memory with the format
// library: named groups, entries with the three search fields, and a
// recycle bin holding a deleted entry and a deleted group.

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "../../kdbx/database/database_test_support.h"
#include "kdbx/kdbx.h"

namespace zentrel::listtest {

using EntryPtr = std::shared_ptr<kdbx::KdbxEntry>;
using GroupPtr = std::shared_ptr<kdbx::KdbxGroup>;
using FilePtr = std::shared_ptr<kdbx::KdbxFile>;

inline FilePtr newFile(const QString& rootName) {
  auto file = kdbx::dbtest::format().create(kdbx::dbtest::password(QStringLiteral("pw")), rootName);
  file->rootGroup()->name().set(rootName);
  return file;
}

inline EntryPtr addEntry(const FilePtr& file, const GroupPtr& group, const std::optional<QString>& title,
                         const std::optional<QString>& url = std::nullopt,
                         const std::optional<QString>& user = std::nullopt) {
  auto entry = file->createEntry(group);
  if (title) entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(*title));
  if (url) entry->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(*url));
  if (user) entry->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(*user));
  return entry;
}

inline QString titleOf(const kdbx::KdbxEntry& e) {
  const auto v = e.getString(kdbx::KdbxKeyCommon::title());
  return v ? v->getText() : QStringLiteral("<none>");
}

inline QStringList titles(const std::vector<EntryPtr>& entries) {
  QStringList out;
  for (const auto& e : entries) out << titleOf(*e);
  return out;
}

// Root "Vault" > Email (e1) > Work (w1); Bank (b1); r1 in the root; the bin
// holds d1 (a deleted entry) and Old (a deleted group with o1).
struct Tree {
  FilePtr file = newFile(QStringLiteral("Vault"));
  GroupPtr root = file->rootGroup();
  GroupPtr email = file->createGroup(root, QStringLiteral("Email"));
  GroupPtr work = file->createGroup(email, QStringLiteral("Work"));
  GroupPtr bank = file->createGroup(root, QStringLiteral("Bank"));
  GroupPtr old = file->createGroup(root, QStringLiteral("Old"));
  EntryPtr e1 = addEntry(file, email, QStringLiteral("e1"));
  EntryPtr w1 = addEntry(file, work, QStringLiteral("w1"));
  EntryPtr b1 = addEntry(file, bank, QStringLiteral("b1"));
  EntryPtr r1 = addEntry(file, root, QStringLiteral("r1"));
  EntryPtr o1 = addEntry(file, old, QStringLiteral("o1"));
  EntryPtr d1 = addEntry(file, root, QStringLiteral("d1"));
  GroupPtr bin;

  Tree() {
    file->deleteGroup(old);
    file->deleteEntry(d1);
    bin = file->recycleBin();
  }
};

}  // namespace zentrel::listtest
