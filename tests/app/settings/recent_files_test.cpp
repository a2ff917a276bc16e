#include <gtest/gtest.h>

#include <QColor>
#include <QTemporaryDir>
#include <qcoro/qcoroasyncgenerator.h>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/utils/path_utils.h"
#include "base/zentrel_platform.h"
#include "settings_test_support.h"

using namespace zentrel;
using zentrel::test::readAll;
using zentrel::test::wait;
using zentrel::test::writeAll;

namespace {

// A source of a kind the recent-file records do not know.
class OtherSource : public FileSource {
 public:
  OtherSource() : FileSource(QStringLiteral("other-uuid"), std::nullopt, std::nullopt) {}
  QCoro::AsyncGenerator<FileContent> load() override { co_return; }
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray, std::optional<FileMetadata>) override {
    co_return std::nullopt;
  }
  QString displayNameFromPath() const override { return QStringLiteral("other"); }
  QString displayPath() const override { return QStringLiteral("other"); }
  QString typeDebug() const override { return QStringLiteral("OtherSource"); }
  QString kindName() const override { return QStringLiteral("OtherSource"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::webDav; }
  bool supportsWrite() const override { return false; }
  std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString>) const override {
    return std::make_shared<OtherSource>();
  }
};

class RecentFilesTest : public zentrel::test::AppDataFixture {
 protected:
  QString dbPath(const QString& name) const { return _tmp.filePath(name); }
  std::shared_ptr<FileSourceLocal> local(const QString& name, const QString& uuid) {
    return std::make_shared<FileSourceLocal>(dbPath(name), uuid);
  }
  AppData onDisk() const { return AppData::fromJsonText(readAll(file())); }

};

const QColor kRed = QColor::fromRgba(0xFFF44336);
const QColor kBlue = QColor::fromRgba(0xFF2196F3);

}  // namespace

TEST_F(RecentFilesTest, OpeningTheSameLocalFileTwiceLeavesOneRecordLastWithItsColour) {
  auto bloc = makeBloc();
  const OpenedFile first = wait(bloc->openedFile(local("a.kdbx", "ua"), QStringLiteral("A"), kRed));
  EXPECT_EQ(first.colorCode(), std::optional<std::int64_t>(0xFFF44336));
  wait(bloc->openedFile(local("b.kdbx", "ub"), QStringLiteral("B"), kBlue));
  ASSERT_EQ(onDisk().previousFiles().size(), 2u);

  // Same file, same source uuid, another default colour offered.
  const OpenedFile again = wait(bloc->openedFile(local("a.kdbx", "ua"), QStringLiteral("A"), kBlue));
  const auto files = onDisk().previousFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].sourcePath(), dbPath("b.kdbx"));
  EXPECT_EQ(files[1].sourcePath(), dbPath("a.kdbx")) << "the reopened file is the newest, last";
  EXPECT_EQ(files[1].uuid(), "ua");
  EXPECT_EQ(files[1].color(), kRed) << "an existing record keeps its colour";
  ASSERT_TRUE(first.lastOpenedAt() && files[1].lastOpenedAt());
  EXPECT_GT(files[1].lastOpenedAt()->microsecondsSinceEpoch(), first.lastOpenedAt()->microsecondsSinceEpoch());
  EXPECT_EQ(files[1], again);
  EXPECT_EQ(bloc->store().lastKnown()->previousFiles(), files);
}

TEST_F(RecentFilesTest, ColourComesFromTheUuidsRecordThenOldFileThenTheDefault) {
  auto bloc = makeBloc();
  wait(bloc->openedFile(local("a.kdbx", "ua"), QStringLiteral("A"), kRed));
  const OpenedFile old = *onDisk().recentFileByUuid("ua");

  // The same path under a new source uuid: replaced, and without a record of
  // that uuid the offered colour is taken.
  const OpenedFile renewed = wait(bloc->openedFile(local("a.kdbx", "ua2"), QStringLiteral("A"), kBlue));
  EXPECT_EQ(renewed.color(), kBlue);
  ASSERT_EQ(onDisk().previousFiles().size(), 1u);
  EXPECT_EQ(onDisk().previousFiles()[0].uuid(), "ua2");

  // Saved under a new location: the old record's colour, the old record stays.
  const OpenedFile savedAs =
      wait(bloc->openedFile(local("copy.kdbx", "uc"), QStringLiteral("A"), std::nullopt, renewed));
  EXPECT_EQ(savedAs.color(), kBlue);
  EXPECT_EQ(onDisk().previousFiles().size(), 2u);

  // Nothing to take a colour from: no "colorCode" member.
  wait(bloc->openedFile(local("plain.kdbx", "up"), QStringLiteral("P")));
  EXPECT_FALSE(onDisk().recentFileByUuid("up")->colorCode().has_value());
  const QByteArray text = readAll(file());
  const int plainAt = text.indexOf("plain.kdbx");
  ASSERT_GT(plainAt, 0);
  EXPECT_FALSE(text.mid(plainAt).contains("colorCode"));
  EXPECT_EQ(old.color(), kRed);
}

TEST_F(RecentFilesTest, NamelessDatabaseIsListedUnderItsFileName) {
  auto bloc = makeBloc();
  const OpenedFile record = wait(bloc->openedFile(local("unnamed.kdbx", "un"), std::nullopt));
  EXPECT_EQ(record.name(), "unnamed");
  EXPECT_TRUE(readAll(file()).contains(R"("name":"unnamed")"));
  // A given empty name is the database's own name and is kept as it is.
  EXPECT_EQ(wait(bloc->openedFile(local("empty.kdbx", "ue"), QString())).name(), "");
  // Making a record needs a name.
  try {
    OpenedFile::fromFileSource(*local("x.kdbx", "ux"), std::nullopt);
    FAIL();
  } catch (const NullFieldError& e) {
    EXPECT_EQ(e.fieldName(), "name");
  }
}

TEST_F(RecentFilesTest, UnsupportedSourceKindFailsAndSavesNothing) {
  auto bloc = makeBloc();
  wait(bloc->openedFile(local("a.kdbx", "ua"), QStringLiteral("A")));
  const QByteArray before = readAll(file());
  try {
    wait(bloc->openedFile(std::make_shared<OtherSource>(), QStringLiteral("O")));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "Invalid argument (fileSource): Unsupported file type OtherSource");
  }
  EXPECT_EQ(readAll(file()), before);
  EXPECT_EQ(bloc->store().lastKnown()->previousFiles().size(), 1u);
}

TEST_F(RecentFilesTest, RecordsTurnBackIntoTheirSources) {
  auto provider = std::make_shared<test::FakeProvider>(PathUtils::instance(), QStringLiteral("WebDavProvider"));
  const CloudStorageBloc registry(env, PathUtils::instance(), {provider});

  const auto url = std::make_shared<FileSourceUrl>(QUrl("https://example.com/dav/x.kdbx"), "uu", "X");
  const OpenedFile urlRecord = OpenedFile::fromFileSource(*url, QStringLiteral("X"));
  EXPECT_EQ(urlRecord.sourceType(), OpenedFilesSourceType::Url);
  EXPECT_EQ(urlRecord.sourcePath(), "https://example.com/dav/x.kdbx");
  const auto urlBack = std::dynamic_pointer_cast<FileSourceUrl>(urlRecord.toFileSource(registry));
  ASSERT_TRUE(urlBack);
  EXPECT_EQ(urlBack->url(), QUrl("https://example.com/dav/x.kdbx"));
  EXPECT_EQ(urlBack->uuid(), "uu");

  const auto localSource = std::make_shared<FileSourceLocal>(dbPath("a.kdbx"), "ul", "A", "bookmark", "picker");
  const OpenedFile localRecord = OpenedFile::fromFileSource(*localSource, QStringLiteral("A"));
  EXPECT_EQ(localRecord.macOsSecureBookmark(), "bookmark");
  EXPECT_EQ(localRecord.filePickerIdentifier(), "picker");
  const auto localBack = std::dynamic_pointer_cast<FileSourceLocal>(localRecord.toFileSource(registry));
  ASSERT_TRUE(localBack);
  EXPECT_EQ(localBack->absolutePath(), dbPath("a.kdbx"));
  EXPECT_EQ(localBack->databaseName(), "A");
  EXPECT_EQ(localBack->filePickerIdentifier(), "picker");
  EXPECT_TRUE(*localBack == *localSource) << "sources compare by uuid";
}

// The name only labels the record in lists: of a name of a megabyte the
// record keeps (stores, loads) the start a line shows; the kind, path, uuid
// and colour stay exactly as given, and a settings file written with the
// whole name loads the same record.
TEST_F(RecentFilesTest, ALongNameIsKeptAsItsStartAndTheRestOfTheRecordAsGiven) {
  const QString name = QStringLiteral("Vault\u00A0") + QString(1024 * 1024, QLatin1Char('n'));
  const CloudStorageBloc registry(env, PathUtils::instance(), std::vector<CloudStorageProviderPtr>{});
  OpenedFile opened;
  {
    auto bloc = makeBloc();
    opened = wait(bloc->openedFile(local("a.kdbx", "ua"), name, kRed));
  }
  EXPECT_EQ(opened.name(), name.left(2000) + QChar(0x2026));
  const QByteArray written = readAll(file());
  EXPECT_LT(written.size(), 10000);
  ASSERT_EQ(onDisk().previousFiles().size(), 1u);
  const OpenedFile stored = onDisk().previousFiles().front();
  EXPECT_EQ(stored, opened);
  EXPECT_EQ(stored.sourcePath(), dbPath("a.kdbx"));
  EXPECT_EQ(stored.uuid(), "ua");
  EXPECT_EQ(stored.color(), kRed);
  EXPECT_EQ(stored.toFileSource(registry)->displayName(), opened.name());

  // As an earlier version wrote it: the whole name.
  QByteArray whole = written;
  ASSERT_TRUE(whole.contains(opened.name().toUtf8()));
  whole.replace(opened.name().toUtf8(), name.toUtf8());
  writeAll(file(), whole);
  auto reading = makeBloc();
  const AppData loaded = wait(reading->store().load());
  ASSERT_EQ(loaded.previousFiles().size(), 1u);
  const OpenedFile& back = loaded.previousFiles().front();
  EXPECT_EQ(back.name(), opened.name());
  EXPECT_EQ(back.sourcePath(), stored.sourcePath());
  EXPECT_EQ(back.uuid(), stored.uuid());
  EXPECT_EQ(back.colorCode(), stored.colorCode());
  EXPECT_EQ(back.lastOpenedAt(), stored.lastOpenedAt());
}

TEST_F(RecentFilesTest, CloudRecordPathIsTheCompactProviderAndDataObject) {
  auto provider = std::make_shared<test::FakeProvider>(PathUtils::instance(), QStringLiteral("WebDavProvider"));
  const CloudStorageBloc registry(env, PathUtils::instance(), {provider});
  CloudStorageFileInfo info;
  info.insert(QStringLiteral("id"), QStringLiteral("/dav/db \"1\".kdbx"));
  info.insert(QStringLiteral("name"), QStringLiteral("db \"1\".kdbx"));
  info.insert(QStringLiteral("path"), std::nullopt);
  const auto source = provider->toFileSource(info, std::nullopt, QStringLiteral("uc"), QStringLiteral("Cloud"));

  auto bloc = makeBloc();
  const OpenedFile record = wait(bloc->openedFile(source, QStringLiteral("Cloud")));
  EXPECT_EQ(record.sourceType(), OpenedFilesSourceType::CloudStorage);
  const QString expected =
      R"({"storageId":"WebDavProvider","data":{"id":"/dav/db \"1\".kdbx","name":"db \"1\".kdbx","path":null}})";
  EXPECT_EQ(record.sourcePath().toUtf8(), expected.toUtf8());
  // Stored as a string member of the record.
  const AppData stored = onDisk();
  ASSERT_EQ(stored.previousFiles().size(), 1u);
  EXPECT_EQ(stored.previousFiles()[0].sourcePath(), expected);

  const auto back = std::dynamic_pointer_cast<FileSourceCloudStorage>(stored.previousFiles()[0].toFileSource(registry));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->provider(), provider);
  EXPECT_EQ(back->fileInfo(), info);
  EXPECT_EQ(back->uuid(), "uc");
  EXPECT_EQ(back->databaseName(), "Cloud");
}

TEST_F(RecentFilesTest, UnknownProviderIdIsAStateErrorAndChangesNothing) {
  auto provider = std::make_shared<test::FakeProvider>(PathUtils::instance(), QStringLiteral("WebDavProvider"));
  const CloudStorageBloc registry(env, PathUtils::instance(), {provider});
  const QByteArray document =
      R"({"$":"AppData","previousFiles":[)"
      R"({"uuid":"u1","sourceType":"OpenedFilesSourceType.CloudStorage","sourcePath":"{\"storageId\":\"DropboxProvider\",\"data\":{\"id\":\"x\"}}","name":"D"},)"
      R"({"uuid":"u2","sourceType":"OpenedFilesSourceType.CloudStorage","sourcePath":"{\"data\":{\"id\":\"x\"}}","name":"N"},)"
      R"({"uuid":"u3","sourceType":"OpenedFilesSourceType.CloudStorage","sourcePath":"[1]","name":"J"}],)"
      R"("passwordGeneratorCharacterSets":[],"firstLaunchedAt":5,"lastBuildId":1748})";
  writeAll(file(), document);
  auto bloc = makeBloc();
  const AppData loaded = wait(bloc->store().load());
  ASSERT_EQ(loaded.previousFiles().size(), 3u);
  struct Case {
    std::size_t index;
    const char* message;
  };
  for (const Case& c : {Case{0, "Invalid cloud storage provider id DropboxProvider"},
                        Case{1, "Invalid cloud storage provider id null"}}) {
    try {
      loaded.previousFiles()[c.index].toFileSource(registry);
      FAIL() << c.message;
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_THROW(loaded.previousFiles()[2].toFileSource(registry), FormatError);
  wait(bloc->waitForBookkeeping());
  EXPECT_EQ(readAll(file()), document);
  EXPECT_EQ(*bloc->store().lastKnown(), loaded);
}

TEST(RecentFileColour, LowThirtyTwoBitsAreArgb) {
  struct Case {
    std::int64_t code;
    QRgb argb;
  };
  for (const Case& c : {Case{0xFF112233, 0xFF112233}, Case{0x7F000000, 0x7F000000},
                        Case{0x12FF445566LL, 0xFF445566}, Case{-1, 0xFFFFFFFF}}) {
    const OpenedFile f([&](OpenedFileBuilder& b) {
      b.uuid() = "u";
      b.sourceType() = OpenedFilesSourceType::Local;
      b.sourcePath() = "/a";
      b.name() = "a";
      b.colorCode() = c.code;
    });
    ASSERT_TRUE(f.color().has_value());
    EXPECT_EQ(f.color()->rgba(), c.argb) << c.code;
    EXPECT_EQ(f.color()->alpha(), static_cast<int>(c.argb >> 24));
  }
}
