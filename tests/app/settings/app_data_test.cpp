#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <nlohmann/json.hpp>

#include "app/bloc/app_data.h"
#include "app/env/env.h"
#include "base/zentrel_platform.h"
#include "settings_test_support.h"

using namespace zentrel;
using zentrel::test::readAll;
using zentrel::test::wait;
using zentrel::test::writeAll;

namespace {

class AppDataTest : public zentrel::test::AppDataFixture {};

// A record with every field set, and its canonical document.
AppData fullRecord() {
  return AppData([](AppDataBuilder& b) {
    b.previousFiles().push_back(OpenedFile([](OpenedFileBuilder& f) {
      f.uuid() = "u1";
      f.lastOpenedAt() = Timestamp::fromMicrosecondsSinceEpoch(1700000000123456);
      f.sourceType() = OpenedFilesSourceType::Local;
      f.sourcePath() = "/data/a.kdbx";
      f.name() = "A";
      f.biometricStoreName() = "bio";
      f.macOsSecureBookmark() = "bm";
      f.filePickerIdentifier() = "pick";
      f.colorCode() = 4294198070;
    }));
    b.passwordGeneratorLength() = 24;
    b.passwordGeneratorCharacterSets() = QStringList{"upper", "digits"};
    b.manualUserType() = "qorvu";
    b.firstLaunchedAt() = Timestamp::fromMicrosecondsSinceEpoch(1600000000000001);
    b.theme() = AppDataTheme::dark;
    b.dismissedBackupLocalFiles() = QStringList{"u1"};
    b.themeVisualDensity() = -1.5;
    b.themeFontSizeFactor() = 1.25;
    b.tavroOptIn() = true;
    b.lastBuildId() = 1748;
    b.secureWindow() = false;
    b.localeOverride() = "pt_BR";
    b.fetchWebsiteIcons() = true;
  });
}

const QByteArray kFullDocument =
    R"({"$":"AppData","previousFiles":[{"uuid":"u1","sourceType":"OpenedFilesSourceType.Local","sourcePath":"/data/a.kdbx","name":"A","lastOpenedAt":1700000000123456,"biometricStoreName":"bio","macOsSecureBookmark":"bm","filePickerIdentifier":"pick","colorCode":4294198070}],"passwordGeneratorCharacterSets":["upper","digits"],"passwordGeneratorLength":24,"manualUserType":"qorvu","firstLaunchedAt":1600000000000001,"theme":"AppDataTheme.dark","dismissedBackupLocalFiles":["u1"],"themeVisualDensity":-1.5,"themeFontSizeFactor":1.25,"tavroOptIn":true,"lastBuildId":1748,"secureWindow":false,"localeOverride":"pt_BR","fetchWebsiteIcons":true})";

}  // namespace

TEST_F(AppDataTest, FirstRunWritesTheDefaultRecordOnceAfterTheBookkeeping) {
  const auto before = Timestamp::nowUtc().microsecondsSinceEpoch();
  auto bloc = makeBloc();
  const AppData loaded = wait(bloc->store().load());
  EXPECT_TRUE(loaded.previousFiles().empty());
  ASSERT_TRUE(loaded.firstLaunchedAt().has_value());
  EXPECT_FALSE(bloc->store().lastKnown().has_value()) << "the default record is not held until saved";
  EXPECT_FALSE(QFileInfo::exists(file()));
  wait(bloc->waitForBookkeeping());
  const auto at = loaded.firstLaunchedAt()->microsecondsSinceEpoch();
  EXPECT_GE(at, before);
  EXPECT_EQ(readAll(file()),
            QByteArray(R"({"$":"AppData","previousFiles":[],"passwordGeneratorCharacterSets":[],"firstLaunchedAt":)") +
                QByteArray::number(static_cast<qint64>(at)) + R"(,"lastBuildId":1748})");
  bloc.reset();

  // A second start of the same build writes nothing.
  const QByteArray written = readAll(file());
  auto second = makeBloc();
  int published = 0;
  auto sub = second->store().changes().listen([&](const AppData&) { ++published; });
  wait(second->waitForBookkeeping());
  EXPECT_EQ(published, 1) << "only the loaded record";
  EXPECT_EQ(readAll(file()), written);
}

TEST_F(AppDataTest, UpgradeRewritesOnlyTheBuildId) {
  writeAll(file(), R"({"$":"AppData","previousFiles":[],"passwordGeneratorCharacterSets":[],"firstLaunchedAt":5,"lastBuildId":1700})");
  auto bloc = makeBloc();
  wait(bloc->waitForBookkeeping());
  EXPECT_EQ(readAll(file()),
            QByteArray(R"({"$":"AppData","previousFiles":[],"passwordGeneratorCharacterSets":[],"firstLaunchedAt":5,"lastBuildId":1748})"));
}

TEST(AppDataJson, FullRecordWritesCanonicallyAndReadsBack) {
  const AppData record = fullRecord();
  EXPECT_EQ(record.toJsonText(), kFullDocument);
  EXPECT_EQ(AppData::fromJsonText(kFullDocument), record);
  EXPECT_EQ(AppData::fromJsonText(kFullDocument).toJsonText(), kFullDocument);
}

TEST(AppDataJson, ShuffledUnknownAndNullMembersReadTheSame) {
  const QByteArray shuffled =
      R"({"fetchWebsiteIcons":true,"localeOverride":"pt_BR","unknown":{"x":[1,2]},"secureWindow":false,"lastBuildId":1748,)"
      R"("tavroOptIn":true,"themeFontSizeFactor":1.25,"themeVisualDensity":-1.5,"dismissedBackupLocalFiles":["u1"],)"
      R"("theme":"AppDataTheme.dark","firstLaunchedAt":1600000000000001,"manualUserType":"qorvu","passwordGeneratorLength":24,)"
      R"("passwordGeneratorCharacterSets":["upper","digits"],"biometricStoreName":null,)"
      R"("previousFiles":[{"colorCode":4294198070,"filePickerIdentifier":"pick","extra":7,"macOsSecureBookmark":"bm",)"
      R"("biometricStoreName":"bio","lastOpenedAt":1700000000123456,"name":"A","sourcePath":"/data/a.kdbx",)"
      R"("sourceType":"OpenedFilesSourceType.Local","uuid":"u1","$":"OpenedFile"}]})";
  const AppData read = AppData::fromJsonText(shuffled);
  EXPECT_EQ(read, fullRecord());
  EXPECT_EQ(read.toJsonText(), kFullDocument);
  // Nulls are absent.
  const AppData sparse = AppData::fromJsonText(R"({"previousFiles":null,"theme":null,"lastBuildId":null})");
  EXPECT_EQ(sparse, AppData());
  EXPECT_EQ(sparse.toJsonText(), QByteArray(R"({"$":"AppData","previousFiles":[],"passwordGeneratorCharacterSets":[]})"));
}

TEST(AppDataJson, RealsAndSpecialValues) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), "\"NaN\""}, Case{inf, "\"INF\""},
                        Case{-inf, "\"-INF\""}, Case{2.0, "2.0"}, Case{0.1, "0.1"}}) {
    const AppData r([&](AppDataBuilder& b) { b.themeFontSizeFactor() = c.value; });
    const QByteArray text = r.toJsonText();
    EXPECT_TRUE(text.contains(QByteArray("\"themeFontSizeFactor\":") + c.text)) << text.toStdString();
    const AppData back = AppData::fromJsonText(text);
    ASSERT_TRUE(back.themeFontSizeFactor().has_value());
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*back.themeFontSizeFactor()));
    } else {
      EXPECT_EQ(*back.themeFontSizeFactor(), c.value);
    }
    EXPECT_EQ(back, r);
  }
  EXPECT_EQ(AppData::fromJsonText(R"({"themeVisualDensity":3})").themeVisualDensity(), 3.0);
  EXPECT_THROW(AppData::fromJsonText(R"({"themeVisualDensity":"nan"})"), FormatError);
}

TEST(AppDataJson, LocalTimeIsRefused) {
  const AppData r([](AppDataBuilder& b) {
    b.firstLaunchedAt() = Timestamp::fromMicrosecondsSinceEpoch(1, /*isUtc=*/false);
  });
  try {
    r.toJsonText();
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "Must be in utc for serialization.");
  }
  EXPECT_EQ(Timestamp::fromDateTime(QDateTime(QDate(2024, 1, 2), QTime(3, 4), QTimeZone::utc())).isUtc(), true);
}

TEST(AppDataJson, BadDocumentsFail) {
  for (const char* bad : {"not json", "null", "[]", R"({"theme":"AppDataTheme.blue"})", R"({"lastBuildId":"1748"})",
                          R"({"lastBuildId":1.5})", R"({"previousFiles":{}})", R"({"tavroOptIn":1})",
                          R"({"previousFiles":[{"uuid":"u","sourceType":"OpenedFilesSourceType.Local","sourcePath":"/a"}]})",
                          R"({"previousFiles":[{"uuid":"u","sourceType":"Local","sourcePath":"/a","name":"n"}]})",
                          R"({"passwordGeneratorCharacterSets":[1]})"}) {
    EXPECT_THROW(AppData::fromJsonText(bad), FormatError) << bad;
  }
}

TEST(AppDataValues, EqualityHashAndBuilders) {
  const OpenedFile a = fullRecord().previousFiles()[0];
  const OpenedFile b = a.rebuild([](OpenedFileBuilder& f) { f.lastOpenedAt() = Timestamp::nowUtc(); });
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_FALSE(a == a.rebuild([](OpenedFileBuilder& f) { f.name() = "B"; }));
  const AppData none;
  const AppData empty([](AppDataBuilder& b) { b.dismissedBackupLocalFiles() = QStringList(); });
  EXPECT_FALSE(none == empty);
  EXPECT_TRUE(empty.toJsonText().contains(R"("dismissedBackupLocalFiles":[])"));
  // The set compares as a set.
  const AppData s1([](AppDataBuilder& b) { b.passwordGeneratorCharacterSets() = QStringList{"a", "b", "a"}; });
  const AppData s2([](AppDataBuilder& b) { b.passwordGeneratorCharacterSets() = QStringList{"b", "a"}; });
  EXPECT_EQ(s1.passwordGeneratorCharacterSets(), (QStringList{"a", "b"}));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1.hashCode(), s2.hashCode());
  try {
    OpenedFile([](OpenedFileBuilder& f) { f.uuid() = "u"; f.sourceType() = OpenedFilesSourceType::Url; f.name() = "n"; });
    FAIL();
  } catch (const NullFieldError& e) {
    EXPECT_EQ(e.typeName(), "OpenedFile");
    EXPECT_EQ(e.fieldName(), "sourcePath");
  }
  EXPECT_TRUE(fullRecord().toString().startsWith("AppData {\n  previousFiles=[OpenedFile {"));
}

TEST_F(AppDataTest, UnreadableFilesFailTheLoadAndStayUntouched) {
  for (const QByteArray& bad : {QByteArray("{\"theme\":\"AppDataTheme.blue\"}"), QByteArray("{oops"), QByteArray("null")}) {
    writeAll(file(), bad);
    auto bloc = makeBloc();
    try {
      wait(bloc->store().load());
      FAIL() << bad.toStdString();
    } catch (const AppDataLoadException& e) {
      EXPECT_EQ(e.path(), file());
    }
    EXPECT_EQ(readAll(file()), bad);
  }
}

TEST_F(AppDataTest, EmptyFileGivesTheDefaultRecord) {
  writeAll(file(), "");
  auto bloc = makeBloc();
  const AppData loaded = wait(bloc->store().load());
  EXPECT_TRUE(loaded.firstLaunchedAt().has_value());
  EXPECT_TRUE(loaded.previousFiles().empty());
  EXPECT_EQ(readAll(file()), QByteArray());
  wait(bloc->waitForBookkeeping());
  EXPECT_TRUE(readAll(file()).startsWith(R"({"$":"AppData")"));
}

TEST_F(AppDataTest, UpdateNextThemeCycles) {
  auto bloc = makeBloc();
  EXPECT_EQ(wait(bloc->updateNextTheme()), AppDataTheme::light);
  EXPECT_EQ(wait(bloc->updateNextTheme()), AppDataTheme::dark);
  EXPECT_TRUE(readAll(file()).contains(R"("theme":"AppDataTheme.dark")"));
  EXPECT_EQ(wait(bloc->updateNextTheme()), std::nullopt);
  EXPECT_FALSE(readAll(file()).contains("theme"));
}

TEST_F(AppDataTest, BackToBackUpdatesBothReachTheFile) {
  auto bloc = makeBloc();
  std::vector<AppData> published;
  auto sub = bloc->store().changes().listen([&](const AppData& d) { published.push_back(d); });
  auto first = bloc->update([](AppDataBuilder& b, const AppData&) {
    b.previousFiles().push_back(OpenedFile([](OpenedFileBuilder& f) {
      f.uuid() = "u";
      f.sourceType() = OpenedFilesSourceType::Url;
      f.sourcePath() = "https://example.com/a.kdbx";
      f.name() = "a";
    }));
    return 1;
  });
  auto second = bloc->update([](AppDataBuilder& b, const AppData& current) {
    EXPECT_EQ(current.previousFiles().size(), 1u) << "starts from the record the first one saved";
    b.themeFontSizeFactor() = 1.5;
  });
  EXPECT_EQ(wait(std::move(first)), 1);
  wait(std::move(second));
  const AppData onDisk = AppData::fromJsonText(readAll(file()));
  EXPECT_EQ(onDisk.previousFiles().size(), 1u);
  EXPECT_EQ(onDisk.themeFontSizeFactor(), 1.5);
  ASSERT_EQ(published.size(), 3u);  // loaded, first, second
  EXPECT_EQ(published.back(), onDisk);
}

TEST_F(AppDataTest, WriteIntoAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
  auto bloc = makeBloc();
  wait(bloc->update([](AppDataBuilder& b, const AppData&) { b.localeOverride() = "de"; }));
  const QByteArray before = readAll(file());
  ASSERT_TRUE(before.contains("\"de\""));
  ::chmod(QFile::encodeName(_tmp.path()).constData(), 0555);
  {
    test::NoPermissionOverride noOverride;
    EXPECT_THROW(wait(bloc->update([](AppDataBuilder& b, const AppData&) { b.localeOverride() = "fr"; })),
                 AppDataSaveException);
  }
  ::chmod(QFile::encodeName(_tmp.path()).constData(), 0700);
  EXPECT_EQ(readAll(file()), before);
  EXPECT_EQ(bloc->store().lastKnown()->localeOverride(), "fr") << "the new record stays current in memory";
  EXPECT_EQ(QDir(_tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"AppData.json"});
}

TEST_F(AppDataTest, CreateUuidIsVersionFour) {
  const QString u = AppDataBloc::createUuid();
  EXPECT_EQ(u.size(), 36);
  EXPECT_EQ(u[14], '4');
}
