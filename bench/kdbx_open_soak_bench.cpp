// Memory over a long run. One process opens a database of 10,000 entries
// through the registry (KdbxBloc::openFile of a local file, as the unlock
// screen does), changes an entry, saves the database and closes it, 200
// times over, and notes its resident size after every cycle. The work of
// each open runs on other threads than the one before it; with the heap's
// arenas unbounded, each new thread may take an arena of its own, and memory
// freed in one arena is no use to the next. Printed: the resident size
// after cycles 1, 10, 50, 100, 150 and 200, and the growth after cycle 10.
// Target: at most 10 MB.
//
// Run twice: with the heap as the zentrel command starts the application
// (its arena bound in GLIBC_TUNABLES) and with the C library's defaults.
//
// Options: --cycles=N (default 200) --entries=N (default 10000). The same
// binary runs the measured child (--child=FILE RESULT CYCLES).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/storage/file_source_local.h"
#include "app/utils/path_utils.h"
#include "base/huge_page_heap.h"
#include "bench_paths.h"
#include "bench_spawner.h"
#include "kdbx/kdbx.h"
#include "kdbx_bench_data.h"

using namespace zentrel;
using kdbx_bench::optionValue;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kdbx_open_soak_bench: %s\n", what.c_str());
  std::exit(2);
}

double residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return -1;
  return double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int child(const QString& path, const QString& result, int cycles) {
  QTemporaryDir dir;
  auto paths = std::make_shared<bench_paths::BenchPaths>(dir.path());
  PathUtils::Override pathsOverride(paths);
  auto env = std::make_shared<Production>();
  const QString settings = dir.path() + "/settings";
  QDir().mkpath(settings);
  auto appData = std::make_shared<AppDataBloc>(env, [settings]() -> QCoro::Task<QString> { co_return settings; });
  auto cloud = std::make_shared<CloudStorageBloc>(env, *paths, std::vector<CloudStorageProviderPtr>{});
  auto bloc = std::make_shared<KdbxBloc>(nullptr, appData, cloud, env);
  QCoro::waitFor([](std::shared_ptr<AppDataBloc> a) -> QCoro::Task<void> {
    auto loading = a->store().load();
    co_await std::move(loading);
  }(appData));
  QStringList sizes;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    auto run = [&]() -> QCoro::Task<void> {
      const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
      std::shared_ptr<kdbx::KdbxFile> file;
      {
        QCoro::AsyncGenerator<OpenFileResult> stream = bloc->openFile(source, kdbx_bench::credentials(), false, nullptr);
        auto it = co_await stream.begin();
        if (it == stream.end()) die("no copy");
        file = (*it).kdbxOpenedFile.kdbxFile();
      }
      const auto entries = file->rootGroup()->getAllEntries();
      auto entry = entries[size_t(cycle) % entries.size()];
      entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("cycle %1").arg(cycle)));
      QCoro::Task<FileContent> saving = bloc->saveFile(file);
      co_await std::move(saving);
      QCoro::Task<void> closing = bloc->close(file);
      co_await std::move(closing);
    };
    QCoro::waitFor(run());
    QCoreApplication::processEvents();
    sizes << QString::number(residentMiB(), 'f', 1);
  }
  QFile out(result);
  if (!out.open(QIODevice::WriteOnly)) return 2;
  out.write(sizes.join(QLatin1Char(' ')).toUtf8() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool isChild = argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0;
  if (!isChild) bench_spawner::startSpawner();
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (isChild) {
    if (args.size() < 4) die("usage: --child=FILE RESULT CYCLES");
    return child(optionValue(args, QStringLiteral("--child"), QString()), args.at(2), args.at(3).toInt());
  }
  const int cycles = std::max(11, optionValue(args, QStringLiteral("--cycles"), QStringLiteral("200")).toInt());
  const int entries = std::max(1, optionValue(args, QStringLiteral("--entries"), QStringLiteral("10000")).toInt());
  QTemporaryDir tmp;
  const QString file = tmp.path() + QStringLiteral("/soak.kdbx");
  {
    const QByteArray bytes = kdbx_bench::generate(entries, 1000);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) die("cannot write the database");
  }
  const QString resultFile = tmp.path() + QStringLiteral("/result.txt");
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  std::printf("%d cycles of open, edit, save, close of %d entries; load %s\n", cycles, entries,
              kdbx_bench::loadAverage().c_str());
  bool met = true;
  for (const bool bounded : {true, false}) {
    // The child starts with the environment the zentrel command gives the
    // application, or with the C library's defaults.
    if (bounded) {
      zentrel::addArenaBound();
    } else {
      unsetenv("GLIBC_TUNABLES");
    }
    // (The spawner forked before: the child is started through env.)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::vector<std::string> argv{"/usr/bin/env", std::string("GLIBC_TUNABLES=") + (tunables ? tunables : ""),
                                  self, "--child=" + file.toStdString(), resultFile.toStdString(),
                                  std::to_string(cycles)};
    QFile::remove(resultFile);
    const bench_spawner::Sample sample = bench_spawner::run(argv, "", tmp.path().toStdString(), false);
    QFile in(resultFile);
    if (!in.open(QIODevice::ReadOnly)) die("the child wrote no result");
    const QStringList sizes = QString::fromUtf8(in.readAll()).trimmed().split(QLatin1Char(' '));
    if (sizes.size() != cycles) die("unreadable result");
    const auto at = [&](int cycle) { return sizes.at(std::min(cycle, cycles) - 1).toDouble(); };
    const double growth = at(cycles) - at(10);
    std::printf("%-28s resident MiB after cycle 1: %.1f, 10: %.1f, 50: %.1f, 100: %.1f, 150: %.1f, %d: %.1f; "
                "growth after cycle 10: %.1f MiB (%.0f s)\n",
                bounded ? "arenas bounded (as started)" : "C library defaults", at(1), at(10), at(50), at(100),
                at(150), cycles, at(cycles), growth, sample.ms / 1000.0);
    if (bounded) met = met && growth <= 10.0;
  }
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
