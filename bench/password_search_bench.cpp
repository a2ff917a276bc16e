// Search speed of the password list. Run: build/bin/password_search_bench
//   SearchNoMatch   one keystroke over 10,000 entries in 200 groups whose
//                   query matches nothing, so every entry is tested
//                   (target: below 16 ms, one frame)
//   SearchTwoTerms  the same with a two-word query that matches nothing
//   UpdateAllEntries  building and sorting the 10,000 view models

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "kdbx/kdbx.h"

namespace {

using namespace zentrel::password_list;

// Builds the database in memory only; each entry gets a different title, URL, user name and
// password from its own number, so no two hold the same strings.
std::shared_ptr<kdbx::KdbxFile> makeDatabase() {
  kdbx::KdbxFormat format;
  auto file = format.create(kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw"))),
                            QStringLiteral("Bench"));
  file->rootGroup()->name().set(QStringLiteral("Bench"));
  std::vector<std::shared_ptr<kdbx::KdbxGroup>> groups;
  for (int g = 0; g < 200; ++g) {
    // Groups 0 to 19 hang from the root and later ones go under group g % 20, so group 45 becomes
    // a child of group 5. A parent's index is below 20 and therefore already in the vector when it
    // is looked up.
    auto parent = g < 20 ? file->rootGroup() : groups[static_cast<std::size_t>(g % 20)];
    groups.push_back(file->createGroup(parent, QStringLiteral("Group %1 Accounts").arg(g)));
  }
  for (int i = 0; i < 10000; ++i) {
    // 10,000 entries over 200 groups give 50 in each.
    auto entry = file->createEntry(groups[static_cast<std::size_t>(i % 200)]);
    entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Service Number %1").arg(i)));
    entry->setString(kdbx::KdbxKeyCommon::url(),
                     kdbx::PlainValue::create(QStringLiteral("https://login.service%1.example.com/signin").arg(i)));
    entry->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("user%1@mail.example").arg(i)));
    entry->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("secret-%1").arg(i)));
  }
  return file;
}

struct Data {
  std::shared_ptr<kdbx::KdbxFile> file = makeDatabase();
  EntryListState state;
  // The file member is declared before the state, so it exists when this body runs and is
  // destroyed after the state.
  Data() { state.setFiles({file}); }
};

// Built once, on the first call, and shared by the benchmarks. Each of them calls this before its
// timed loop, so building the database is not measured.
Data& data() {
  static Data d;
  return d;
}

void SearchNoMatch(benchmark::State& s) {
  Data& d = data();
  for (auto _ : s) {
    auto found = filterEntries(d.state.allEntries(), QStringLiteral("zqxj"));
    // Keeps the compiler from dropping a search whose result nothing else reads.
    benchmark::DoNotOptimize(found.data());
  }
  s.counters["entries"] = static_cast<double>(d.state.allEntries().size());
}
BENCHMARK(SearchNoMatch)->Unit(benchmark::kMillisecond);

void SearchTwoTerms(benchmark::State& s) {
  Data& d = data();
  for (auto _ : s) {
    // The first word occurs in every title and URL and the second nowhere, so only the second can
    // rule an entry out.
    auto found = filterEntries(d.state.allEntries(), QStringLiteral("service zqxj"));
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(SearchTwoTerms)->Unit(benchmark::kMillisecond);

void UpdateAllEntries(benchmark::State& s) {
  Data& d = data();
  for (auto _ : s) d.state.updateAllEntries();
}
BENCHMARK(UpdateAllEntries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
