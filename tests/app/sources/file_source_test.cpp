// The value types of file sources: text forms, debug maps, identity, copies,
// and the order and memory copy of content().

#include <gtest/gtest.h>

#include <unordered_set>

#include <QDir>
#include <QUrl>

#include "app/storage/file_source.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// The default meta is an optional holding an empty map, which is not the same as std::nullopt: a
// copy made here has metadata unless a test passes none. The text ends at its first NUL, so it
// can't stand for binary content.
FileContent bytes(const char* text, FileContentSource src = FileContentSource::origin,
                  std::optional<FileMetadata> meta = FileMetadata{}) {
  return FileContent(QByteArray(text), std::move(meta), src);
}

// A source whose load() hands out the scripted copies, then fails when told to.
class ScriptedSource : public FileSource {
 public:
  // The database name is left out, and initial goes to the base as the memory copy the source
  // starts with. Without it the first copy a reader gets is the first one from load().
  ScriptedSource(QString uuid, std::optional<FileContent> initial = std::nullopt)
      : FileSource(std::move(uuid), std::nullopt, std::move(initial)) {}

  // Handed out by load() in this order. load() holds a reference into the vector while it is
  // suspended, so fill it before reading starts and leave it alone until the reader is done.
  std::vector<FileContent> copies;
  // Raised after the last scripted copy, so with an empty copies list load() fails without giving
  // anything.
  std::optional<QString> loadError;
  // Runs on over repeated load() calls; nothing sets it back to zero.
  int pulled = 0;
  // write(): the metadata it returns, or the error it raises.
  std::optional<FileMetadata> writeResult;
  // Looked at after the call has been recorded, so a failing write still counts in writes and
  // still updates lastPreviousMetadata.
  bool writeFails = false;
  // None both before the first write and after a write that was given no metadata; writes tells
  // the two apart.
  std::optional<FileMetadata> lastPreviousMetadata;
  int writes = 0;

  // Runs step by step as the reader asks for copies: it waits, counts, yields, and goes on when
  // the next copy is wanted. A reader that stops early leaves the rest of the list untouched and
  // never reaches the scripted error.
  QCoro::AsyncGenerator<FileContent> load() override {
    for (const auto& c : copies) {
      co_await sleepMs(1);
      // Counted before the yield, so a copy counts as soon as it is handed over. After the yield,
      // a reader stopping at the first copy would leave the count at 0 instead of 1.
      ++pulled;
      // The reader is given a local object that isn't const, so moving out of it leaves the
      // scripted entry whole for a later load().
      FileContent copy = c;
      co_yield copy;
    }
    if (loadError) throw std::runtime_error(loadError->toStdString());
  }
  // The bytes are ignored; what matters to the tests is the metadata passed in and the outcome.
  // The call is recorded before the wait, the failure or result comes after it.
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray, std::optional<FileMetadata> prev) override {
    ++writes;
    lastPreviousMetadata = prev;
    co_await sleepMs(1);
    if (writeFails) throw StorageConflictException(QStringLiteral("changed"));
    const std::optional<FileMetadata> result = writeResult;  // co_return of a member would move it
    co_return result;
  }
  QString displayNameFromPath() const override { return QStringLiteral("scripted"); }
  QString displayPath() const override { return QStringLiteral("/scripted"); }
  // Differs from kindName() on purpose of the log checks: "Scripted (ScriptedSource)" shows which
  // of the two texts stands in which place.
  QString typeDebug() const override { return QStringLiteral("Scripted"); }
  QString kindName() const override { return QStringLiteral("ScriptedSource"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::hdd; }
  bool supportsWrite() const override { return true; }
  // There is no copy to give, so code that dereferences the result can't be tested with this
  // class; CopyWithDatabaseName uses the real kinds.
  std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString>) const override { return nullptr; }
};

}  // namespace

// A missing error body is written as null and an empty one as nothing at all, so the text still
// tells the two apart.
TEST(StorageExceptionTest, TextFormsOfAllKinds) {
  struct Case {
    StorageException e;
    QString text;
    StorageExceptionType type;
  };
  // Case holds a plain StorageException, so the subclass objects are cut down to their base here.
  // The expected type and text must therefore come from what the base stores, not from an override
  // in a subclass.
  const std::vector<Case> cases = {
      {StorageConflictException("Precondition failed", QStringLiteral("<error/>")),
       "StorageException{type: StorageExceptionType.conflict, details: Precondition failed, errorBody: <error/>}",
       StorageExceptionType::conflict},
      {StorageUnknownException("Status 500"),
       "StorageException{type: StorageExceptionType.unknown, details: Status 500, errorBody: null}",
       StorageExceptionType::unknown},
      {AuthenticationException("Unauthorized"),
       "StorageException{type: StorageExceptionType.authentication, details: Unauthorized, errorBody: null}",
       StorageExceptionType::authentication},
      {StorageException(StorageExceptionType::unknown, "x", QStringLiteral("")),
       "StorageException{type: StorageExceptionType.unknown, details: x, errorBody: }",
       StorageExceptionType::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.toString(), c.text);
    EXPECT_EQ(QString::fromUtf8(c.e.what()), c.text);
    EXPECT_EQ(c.e.type, c.type);
  }
  // The subclasses are caught as the base.
  try {
    throw StorageConflictException("d", QStringLiteral("b"));
  } catch (const StorageException& e) {
    EXPECT_EQ(e.type, StorageExceptionType::conflict);
    EXPECT_EQ(e.errorBody, QStringLiteral("b"));
  }
}

TEST(FileSourceTest, LocalDebugMapAndTexts) {
  // Cleaned because the temp directory may come with a doubled or trailing separator, and the
  // expected texts below contain this exact path.
  const QString path = QDir::cleanPath(QDir::tempPath() + "/some dir/Passwords.kdbx");
  auto plain = std::make_shared<FileSourceLocal>(path, "u-1");
  EXPECT_EQ(plain->toString(), "{type: FileSourceLocal, uuid: u-1, databaseName: null, displayPath: " + path +
                                   ", filePickerIdentifier: null, local: internal}");
  // With no database name the name comes from the path, less its extension: "Passwords.kdbx" gives
  // "Passwords".
  EXPECT_EQ(plain->displayName(), "Passwords");
  EXPECT_EQ(plain->typeDebug(), "FileSourceLocal:internal");
  EXPECT_EQ(plain->displayIcon(), FileSourceIcon::hdd);
  EXPECT_TRUE(plain->supportsWrite());

  // The bookmark is what turns "internal" into "macOsSecureBookmark" in the map and "macos" in
  // typeDebug(). The given name "Work" wins over the one from the path.
  auto bookmarked = std::make_shared<FileSourceLocal>(path, "u-2", QStringLiteral("Work"), QStringLiteral("bm"),
                                                      QStringLiteral("plain-id"));
  EXPECT_EQ(bookmarked->toString(), "{type: FileSourceLocal, uuid: u-2, databaseName: Work, displayPath: " + path +
                                        ", filePickerIdentifier: plain-id, local: macOsSecureBookmark}");
  EXPECT_EQ(bookmarked->displayName(), "Work");
  // A plain identifier is no picker record.
  EXPECT_FALSE(bookmarked->filePickerInfo().has_value());
  EXPECT_EQ(bookmarked->typeDebug(), "FileSourceLocal:macos");

  // A relative path shows absolute.
  auto relative = std::make_shared<FileSourceLocal>("db.kdbx", "u-3");
  // The expected path is worked out from the current directory, so the test doesn't depend on
  // where it is started.
  EXPECT_EQ(relative->displayPath(), QDir::current().absoluteFilePath("db.kdbx"));
}

TEST(FileSourceTest, LocalPickerRecord) {
  const QString json =
      R"({"identifier":"doc-7","persistable":"true","uri":"content://com.android.externalstorage.documents/document/primary%3AMy.kdbx","fileName":"My DB.kdbx"})";
  // The record travels in the same argument as a plain identifier; the JSON object text is what
  // makes it a record. Its "persistable" is the string "true", yet it is read as a bool.
  auto s = std::make_shared<FileSourceLocal>("/data/cache/My.kdbx", "u-4", std::nullopt, std::nullopt, json);
  ASSERT_TRUE(s->filePickerInfo().has_value());
  EXPECT_EQ(s->filePickerInfo()->identifier, "doc-7");
  EXPECT_TRUE(s->filePickerInfo()->persistable);
  // The picker's name is shown unchanged, extension included.
  EXPECT_EQ(s->displayName(), "My DB.kdbx");
  // The record's uri is shown in place of the local path, with its escapes kept: "%3A" doesn't
  // become a colon.
  EXPECT_EQ(s->displayPath(), "content://com.android.externalstorage.documents/document/primary%3AMy.kdbx");
  // Built from the uri's scheme and host, which say which document provider the file came from.
  EXPECT_EQ(s->typeDebug(), "FileSourceLocal:content:com.android.externalstorage.documents");
  EXPECT_EQ(PickerFileInfo::fromJsonString(s->filePickerInfo()->toJsonString()), *s->filePickerInfo());

  const QString icloud = R"({"identifier":"i","persistable":"false","uri":"file:///private/var/mobile/Library/Mobile%20Documents/com~apple~CloudDocs/a.kdbx"})";
  auto ios = std::make_shared<FileSourceLocal>("/x/a.kdbx", "u-5", std::nullopt, std::nullopt, icloud);
  // A file uri has no host, so nothing follows the colon. The same record reads "icloud" below,
  // once the platform is ios.
  EXPECT_EQ(ios->typeDebugFilePicker(), "file:");
  {
    // The braces end the life of o before the checks that follow.
    ZentrelPlatform::Override o(ZentrelPlatform::withOperatingSystem("ios"));
    EXPECT_EQ(ios->typeDebugFilePicker(), "icloud");
  }
  // Without a file name the name comes from the uri's last segment.
  EXPECT_EQ(ios->displayName(), "a");

  // Text starting with "{" that is no record: decoding fails, the texts still work.
  auto broken = std::make_shared<FileSourceLocal>("/x/b.kdbx", "u-6", std::nullopt, std::nullopt, "{nope");
  EXPECT_THROW(broken->filePickerInfo(), kdbx::FormatException);
  // The uri can't be read from the broken text, so the local path is shown instead of an error.
  EXPECT_EQ(broken->displayPath(), "/x/b.kdbx");
  EXPECT_EQ(broken->typeDebugFilePicker(), "internal");
}

TEST(FileSourceTest, UrlTextsDropCredentialsQueryAndFragmentAndKeepThePort) {
  // Has each part that must not be shown: user, password, query and fragment. The port 81 has to
  // stay, since it is needed to tell servers on one host apart.
  auto s = std::make_shared<FileSourceUrl>(QUrl("http://u:p@h:81/a/Passwords.kdbx?q#f"), "u-7");
  EXPECT_EQ(s->displayPath(), "http://h:81/a/Passwords.kdbx");
  EXPECT_EQ(s->displayName(), "Passwords");
  EXPECT_EQ(s->typeDebug(), "FileSourceUrl");
  EXPECT_EQ(s->displayIcon(), FileSourceIcon::externalLink);
  EXPECT_FALSE(s->supportsWrite());
  EXPECT_EQ(s->toString(), "{type: FileSourceUrl, uuid: u-7, databaseName: null, displayPath: http://h:81/a/Passwords.kdbx}");
  // Without a port in the address none is shown; a user name alone is left out too.
  EXPECT_EQ(FileSourceUrl(QUrl("https://u@h/b.kdbx"), "u-9").displayPath(), "https://h/b.kdbx");
  // The address itself keeps everything (it is what a recent-file record stores).
  EXPECT_EQ(s->url().toString(), "http://u:p@h:81/a/Passwords.kdbx?q#f");
}

TEST(FileSourceTest, CloudTextsComeFromTheProvider) {
  auto provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
  auto s = provider->toFileSource(fileInfo("id-1", "db.kdbx", "/a/b/db.kdbx"), std::nullopt, "u-8");
  EXPECT_EQ(s->toString(), "{type: FileSourceCloudStorage, uuid: u-8, databaseName: null, displayPath: /a/b/db.kdbx}");
  // The extension stays here, whereas local and web sources drop it when they take the name from a
  // path.
  EXPECT_EQ(s->displayName(), "db.kdbx");
  EXPECT_EQ(s->typeDebug(), "FileSourceCloudStorage:FakeProvider");
  EXPECT_EQ(s->displayIcon(), FileSourceIcon::webDav);
  // Compares pointers: the source must hold this very provider, not an equal one.
  EXPECT_EQ(s->provider(), provider);

  struct Case {
    CloudStorageFileInfo info;
    QString path;
    QString name;
  };
  // The path shown falls back from path to name to id. The name is the last segment of that
  // result, so the third row gives "z.kdbx" although the info's own name is "n".
  for (const auto& c : std::vector<Case>{{fileInfo("only-id"), "only-id", "only-id"},
                                         {fileInfo("id", "name.kdbx"), "name.kdbx", "name.kdbx"},
                                         {fileInfo("id", "n", "/x/y/z.kdbx"), "/x/y/z.kdbx", "z.kdbx"}}) {
    EXPECT_EQ(provider->displayPath(c.info), c.path);
    EXPECT_EQ(provider->displayNameFromPath(c.info), c.name);
  }
  EXPECT_EQ(CloudStorageEntity::fromSimpleFileInfo(fileInfo("i", "n", "p")),
            CloudStorageEntity("i", CloudStorageEntityType::file, QStringLiteral("n"), QStringLiteral("p")));
  // A name can't stand in for the id when an entity is made, so this must be refused and not
  // filled in.
  CloudStorageFileInfo noId;
  noId.insert("name", QStringLiteral("n"));
  EXPECT_THROW(CloudStorageEntity::fromSimpleFileInfo(noId), kdbx::ArgumentError);
}

TEST(FileSourceTest, IdentityIsTheUuidAcrossKinds) {
  auto provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
  FileSourcePtr local = std::make_shared<FileSourceLocal>("/a.kdbx", "same");
  FileSourcePtr url = std::make_shared<FileSourceUrl>(QUrl("https://h/b.kdbx"), "same");
  FileSourcePtr cloud = provider->toFileSource(fileInfo("c"), std::nullopt, "same");
  // Has the same path as local, so the uuid alone makes the two differ.
  FileSourcePtr other = std::make_shared<FileSourceLocal>("/a.kdbx", "other");
  EXPECT_TRUE(*local == *url);
  EXPECT_TRUE(*url == *cloud);
  EXPECT_FALSE(*local == *other);
  // Equal sources must hash alike, or a hashed container would look for them in the wrong bucket.
  EXPECT_EQ(qHash(*local), qHash(*cloud));
  EXPECT_EQ(local->hash(), url->hash());

  // The two functors look at the sources, not the pointers. With the default ones, url would count
  // as absent after inserting local, being a different object.
  std::unordered_set<std::shared_ptr<const FileSource>, FileSourceHash, FileSourceEqual> set;
  set.insert(local);
  EXPECT_EQ(set.count(url), 1u);
  EXPECT_EQ(set.count(other), 0u);
}

TEST(FileSourceTest, CopyWithDatabaseName) {
  auto provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
  // Given to all three sources, so a copy without content has dropped it and not merely lacked it
  // from the start.
  const auto memory = bytes("mem", FileContentSource::memoryCache);
  std::vector<FileSourcePtr> sources = {
      std::make_shared<FileSourceLocal>("/a.kdbx", "u", std::nullopt, QStringLiteral("bm"), QStringLiteral("pid"), memory),
      std::make_shared<FileSourceUrl>(QUrl("https://h/b.kdbx"), "u", std::nullopt, memory),
      provider->toFileSource(fileInfo("c", "c.kdbx"), memory, "u")};
  for (const auto& s : sources) {
    auto copy = s->copyWithDatabaseName(QStringLiteral("Renamed"));
    EXPECT_EQ(copy->uuid(), "u");
    EXPECT_EQ(copy->databaseName(), QStringLiteral("Renamed"));
    EXPECT_EQ(copy->kindName(), s->kindName());
    EXPECT_EQ(copy->displayPath(), s->displayPath());
    const bool isCloud = s->kindName() == "FileSourceCloudStorage";
    // The cloud copy carries the memory copy along; the local and web copies start without one and
    // have to be read again.
    EXPECT_EQ(copy->lastContent().has_value(), isCloud) << s->kindName().toStdString();
  }
  // The cast is unchecked and relies on the local source being first in the list. The bookmark and
  // identifier must survive the copy, as the path alone doesn't hold them.
  auto localCopy = std::static_pointer_cast<FileSourceLocal>(sources[0]->copyWithDatabaseName(std::nullopt));
  EXPECT_EQ(localCopy->macOsSecureBookmark(), QStringLiteral("bm"));
  EXPECT_EQ(localCopy->filePickerIdentifier(), QStringLiteral("pid"));
}

TEST(FileSourceTest, ContentGivesMemoryCopyThenLoadedCopiesAndKeepsTheLast) {
  auto s = std::make_shared<ScriptedSource>("c1", bytes("initial", FileContentSource::origin));
  s->copies = {bytes("a", FileContentSource::cache, FileMetadata{{"rev", 1}}), bytes("b", FileContentSource::origin)};
  // Three copies are expected: the one from construction, then the two scripted ones in order.
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.copies.size(), 3u);
  // A copy passed in at construction keeps its own tag.
  EXPECT_EQ(d.copies[0], bytes("initial", FileContentSource::origin));
  EXPECT_EQ(d.copies[1], bytes("a", FileContentSource::cache, FileMetadata{{"rev", 1}}));
  EXPECT_EQ(d.copies[2], bytes("b", FileContentSource::origin));
  // The kept copy is retagged: the reader saw "b" as origin, but it is now held as memoryCache.
  EXPECT_EQ(*s->lastContent(), bytes("b", FileContentSource::memoryCache));
}

TEST(FileSourceTest, ReaderStoppingAfterFirstCopyKeepsItAndStopsTheLoad) {
  auto s = std::make_shared<ScriptedSource>("c2");
  s->copies = {bytes("first", FileContentSource::cache, FileMetadata{{"rev", 1}}), bytes("second")};
  // The 1 makes the reader stop after one copy. With no copy given at construction, that one comes
  // from load().
  auto d = awaitTask(drain(s->content(), 1));
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0].content(), "first");
  // The copy is kept although the reader never came back for more, so keeping it can't wait until
  // the load has finished.
  EXPECT_EQ(*s->lastContent(), bytes("first", FileContentSource::memoryCache, FileMetadata{{"rev", 1}}));
  EXPECT_EQ(s->pulled, 1);  // the second copy was never fetched
}

TEST(FileSourceTest, LoadErrorComesAfterTheCopiesAlreadyDelivered) {
  auto s = std::make_shared<ScriptedSource>("c3", bytes("mem", FileContentSource::memoryCache));
  s->copies = {bytes("a")};
  s->loadError = QStringLiteral("boom");
  auto d = awaitTask(drain(s->content()));
  // The memory copy "mem" and the loaded "a" both arrive before the error, which drain() returns
  // beside them.
  ASSERT_EQ(d.copies.size(), 2u);
  EXPECT_EQ(d.copies[0].content(), "mem");
  EXPECT_EQ(d.copies[1].content(), "a");
  EXPECT_EQ(d.errorText(), "boom");
  // A failed load doesn't bring back the earlier memory copy: "a" had already replaced "mem".
  EXPECT_EQ(s->lastContent()->content(), "a");
}

TEST(FileSourceTest, ContentPreCache) {
  auto empty = std::make_shared<ScriptedSource>("c4");
  try {
    awaitTask(empty->contentPreCache());
    // Reached only if nothing was thrown. An exception of another type passes the handler below
    // and fails the test too.
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), "No element");
  }
  auto s = std::make_shared<ScriptedSource>("c5");
  s->copies = {bytes("a"), bytes("b")};
  awaitTask(s->contentPreCache());
  // The load is read to its end, so the last copy is kept and not the first.
  EXPECT_EQ(s->lastContent()->content(), "b");
  s->loadError = QStringLiteral("late");
  // Since it reads to the end, an error after two good copies still reaches the caller.
  EXPECT_THROW(awaitTask(s->contentPreCache()), std::runtime_error);
}

TEST(FileSourceTest, ContentWriteKeepsResultOrLeavesMemoryCopyOnError) {
  ScopedLogCapture logs;
  // The call below names no previous metadata, so rev 3 has to be taken from this memory copy and
  // passed to write().
  auto s = std::make_shared<ScriptedSource>("c6", bytes("old", FileContentSource::memoryCache, FileMetadata{{"rev", 3}}));
  s->writeResult = FileMetadata{{"rev", 4}};
  const FileContent written = awaitTask(s->contentWrite("new"));
  // The result joins the new bytes with the metadata write() returned, rev 4, so that the next
  // save is based on the new revision.
  EXPECT_EQ(written, bytes("new", FileContentSource::memoryCache, FileMetadata{{"rev", 4}}));
  EXPECT_EQ(*s->lastContent(), written);
  EXPECT_EQ(s->lastPreviousMetadata, (FileMetadata{{"rev", 3}}));
  EXPECT_EQ(logs.find("file_source", LogLevel::FINER, "Writing content to Scripted (ScriptedSource) {type: ScriptedSource").size(), 1u);

  s->writeFails = true;
  EXPECT_THROW(awaitTask(s->contentWrite("newer")), StorageConflictException);
  // Still the copy at rev 4: the rejected bytes "newer" must not look as if they had been stored.
  EXPECT_EQ(*s->lastContent(), written);
  // The failure is logged once and also thrown on to the caller, as checked above.
  const auto severe = logs.find("file_source", LogLevel::SEVERE, "Error while writing into Scripted (ScriptedSource) {type: ScriptedSource, uuid: c6");
  ASSERT_EQ(severe.size(), 1u);
  ASSERT_TRUE(severe[0].error.has_value());
  EXPECT_TRUE(severe[0].error->text.contains("StorageExceptionType.conflict"));

  // No memory copy: the previous metadata is none.
  auto fresh = std::make_shared<ScriptedSource>("c7");
  // writeResult is unset here, so the kept copy has no metadata at all, not an empty map.
  awaitTask(fresh->contentWrite("x"));
  EXPECT_FALSE(fresh->lastPreviousMetadata.has_value());
  EXPECT_FALSE(fresh->lastContent()->metadata().has_value());
}

TEST(FileSourceTest, IconGlyphs) {
  using S = FileSourceIconGlyph::Style;
  // The expected glyphs are written out by hand, so a changed mapping has to be changed here as
  // well. The style belongs to the glyph as much as the code point does.
  const std::vector<std::pair<FileSourceIcon, FileSourceIconGlyph>> table = {
      {FileSourceIcon::dropbox, {S::brands, 0xF16B}},  {FileSourceIcon::googleDrive, {S::brands, 0xF3AA}},
      {FileSourceIcon::webDav, {S::solid, 0xF382}},    {FileSourceIcon::oneDrive, {S::brands, 0xF3CA}},
      {FileSourceIcon::hdd, {S::regular, 0xF0A0}},     {FileSourceIcon::externalLink, {S::solid, 0xF35D}}};
  for (const auto& [icon, glyph] : table) {
    EXPECT_EQ(FileSourceIconUi::iconData(icon), glyph) << fileSourceIconText(icon).toStdString();
  }
}
