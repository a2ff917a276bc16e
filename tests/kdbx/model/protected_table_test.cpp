// The process-wide table of protected values by Value element: a load's
// values taken in document order, out of order, mixed with single
// registrations, and dropped when the readers are done.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_file.h"

namespace kdbx {
namespace {

struct Values {
  pugi::xml_document doc;
  std::vector<pugi::xml_node> elements;
  explicit Values(int count) {
    auto root = doc.append_child("Root");
    for (int i = 0; i < count; ++i) elements.push_back(root.append_child("Value"));
  }
  void addAllInOrder() {
    for (std::size_t i = 0; i < elements.size(); ++i)
      KdbxFile::addProtectedValueInOrder(elements[i], PlainValue::create(QString::number(i)));
  }
  QString take(std::size_t i) {
    const StringValuePtr value = KdbxFile::takeProtectedValueForNode(elements[i]);
    return value ? value->getText() : QStringLiteral("(none)");
  }
  ~Values() { KdbxFile::dropProtectedValues(elements); }
};

TEST(ProtectedTable, TakesInAnyOrderExactlyOnce) {
  const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2, 3}, {2, 0, 1, 3}, {3, 2, 1, 0}, {0, 2, 1, 3}};
  for (const auto& order : orders) {
    Values v(4);
    v.addAllInOrder();
    for (const std::size_t i : order) EXPECT_EQ(v.take(i), QString::number(i));
    for (const std::size_t i : order) EXPECT_EQ(v.take(i), QStringLiteral("(none)")) << "taken twice: " << i;
  }
}

TEST(ProtectedTable, SingleRegistrationsAndLookupsKeepTheLoadsValues) {
  Values v(3);
  v.addAllInOrder();
  EXPECT_EQ(v.take(0), QStringLiteral("0"));
  // A lookup and a registration of another element in the middle of a load.
  pugi::xml_node other = v.doc.child("Root").append_child("Value");
  KdbxFile::setProtectedValueForNode(other, PlainValue::create(QStringLiteral("other")));
  ASSERT_TRUE(KdbxFile::protectedValueForNode(v.elements[2]));
  EXPECT_EQ(KdbxFile::protectedValueForNode(v.elements[2])->getText(), QStringLiteral("2"));
  KdbxFile::removeProtectedValueForNode(v.elements[1]);
  EXPECT_EQ(v.take(1), QStringLiteral("(none)"));
  EXPECT_EQ(v.take(2), QStringLiteral("2"));
  const StringValuePtr taken = KdbxFile::takeProtectedValueForNode(other);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->getText(), QStringLiteral("other"));
}

TEST(ProtectedTable, DropRemovesWhatTheReadersLeft) {
  // Taking the first keeps the rest in order; taking the last moves the rest
  // into the table.
  for (const std::size_t takenFirst : {std::size_t(0), std::size_t(2)}) {
    Values v(3);
    v.addAllInOrder();
    EXPECT_EQ(v.take(takenFirst), QString::number(takenFirst));
    KdbxFile::dropProtectedValues(v.elements);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v.take(i), QStringLiteral("(none)")) << takenFirst << " " << i;
  }
}

// Databases are read on worker threads while the application's thread works
// with the open ones: each thread's load keeps its own values in order, and
// the shared table serves them all.
TEST(ProtectedTable, LoadsOnSeveralThreadsKeepTheirOwnValues) {
  constexpr int kThreads = 4;
  constexpr int kValues = 5000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> loads;
  for (int t = 0; t < kThreads; ++t) {
    loads.emplace_back([t, &wrong]() {
      for (int round = 0; round < 4; ++round) {
        Values v(kValues);
        for (std::size_t i = 0; i < v.elements.size(); ++i) {
          KdbxFile::addProtectedValueInOrder(v.elements[i], PlainValue::create(QStringLiteral("%1/%2").arg(t).arg(i)));
        }
        // Mostly in order, now and then one out of order (which goes through
        // the shared table).
        for (std::size_t i = 0; i < v.elements.size(); ++i) {
          const std::size_t at = i % 97 == 5 && i + 1 < v.elements.size() ? i + 1 : (i % 97 == 6 ? i - 1 : i);
          if (v.take(at) != QStringLiteral("%1/%2").arg(t).arg(at)) ++wrong;
        }
      }
    });
  }
  // Meanwhile this thread registers, looks up and removes values of its own.
  Values own(200);
  for (int round = 0; round < 50; ++round) {
    for (std::size_t i = 0; i < own.elements.size(); ++i) {
      KdbxFile::setProtectedValueForNode(own.elements[i], PlainValue::create(QString::number(i)));
    }
    for (std::size_t i = 0; i < own.elements.size(); ++i) {
      const StringValuePtr value = KdbxFile::protectedValueForNode(own.elements[i]);
      if (!value || value->getText() != QString::number(i)) ++wrong;
      KdbxFile::removeProtectedValueForNode(own.elements[i]);
    }
  }
  for (auto& load : loads) load.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kdbx
