// One rebuild of the group list after a change: the view models of two
// databases of 1,000 groups each (every database's tree walked, names and
// icons resolved) and a new selection model carrying three selected
// groups over, one of them a database root (its whole tree covered).

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "app/storage/file_source_local.h"
#include "app/ui/screens/group_list/group_view_model.h"
#include "kdbx/kdbx.h"

namespace {

using namespace zentrel;
using namespace zentrel::group_list;

KdbxOpenedFile makeDatabase(const QString& name) {
  kdbx::KdbxFormat format;
  auto file = format.create(kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QStringLiteral("pw"))), name);
  std::vector<std::shared_ptr<kdbx::KdbxGroup>> groups{file->rootGroup()};
  for (int g = 1; g < 1000; ++g) {
    auto parent = groups[static_cast<std::size_t>(g / 8)];
    groups.push_back(file->createGroup(parent, QStringLiteral("Group %1").arg(g)));
  }
  file->deleteGroup(groups[999]);
  auto source = std::make_shared<FileSourceLocal>(QStringLiteral("/tmp/") + name + QStringLiteral(".kdbx"), name);
  return KdbxOpenedFile(source, nullptr, file, FileContent());
}

void BM_RebuildAfterOneChange(benchmark::State& state) {
  const KdbxOpenedFile a = makeDatabase(QStringLiteral("a"));
  const KdbxOpenedFile b = makeDatabase(QStringLiteral("b"));
  const auto aRoot = a.kdbxFile()->rootGroup();
  const auto bGroups = b.kdbxFile()->rootGroup()->groups();
  GroupSet selected{aRoot, bGroups[0], bGroups[1]};
  int n = 0;
  for (auto _ : state) {
    aRoot->groups()[0]->name().set(QStringLiteral("Renamed %1").arg(++n));  // the change
    std::vector<GroupViewModelPtr> vms = createViewModels(a, aRoot);
    auto more = createViewModels(b, b.kdbxFile()->rootGroup());
    vms.insert(vms.end(), more.begin(), more.end());
    GroupFilter filter = GroupFilter::carriedOver(std::move(vms), selected);
    selected = filter.selectedGroups();
    benchmark::DoNotOptimize(filter.coveredCount());
  }
}
BENCHMARK(BM_RebuildAfterOneChange)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
