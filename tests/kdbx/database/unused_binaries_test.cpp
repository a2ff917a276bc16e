// A save writes only the attachments that an entry or a history item refers
// to (the 4.x inner header and the 3.x Meta/Binaries alike). The pool keeps a
// removed attachment for the session, so putting it back (an undo) writes it
// again. Checked in the decrypted payload and with keepassxc-cli.

#include <pugixml.hpp>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "kdbx/internal/kdbx_envelope.h"

namespace kdbx {
namespace {

using namespace dbtest;

QByteArray marked(const char* name) { return (QByteArray(name) + "-0123456789abcdef|").repeated(200); }

// Every attachment byte of the decrypted file: the inner-header binaries
// (4.x), the Meta/Binaries pool (3.x), and the XML text itself.
QByteArray payloadOf(const QByteArray& file) {
  auto content = await(readKdbxEnvelope(file, password(QStringLiteral("test")), format().argon2()));
  QByteArray out;
  for (const auto& field : content.header.innerHeader().binaries) out += field.bytes.value_or(QByteArray());
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(content.xmlUtf8.constData(), std::size_t(content.xmlUtf8.size())));
  for (auto b : doc.select_nodes("/KeePassFile/Meta/Binaries/Binary")) {
    QByteArray bytes = QByteArray::fromBase64(QByteArray(b.node().text().get()).trimmed());
    if (QByteArray(b.node().attribute("Compressed").value()).toLower() == "true") bytes = gzipDecode(bytes);
    out += bytes;
  }
  return out + content.xmlUtf8;
}

std::size_t poolSizeOf(const QByteArray& file) {
  auto content = await(readKdbxEnvelope(file, password(QStringLiteral("test")), format().argon2()));
  if (content.header.version().major >= 4) return content.header.innerHeader().binaries.size();
  pugi::xml_document doc;
  doc.load_buffer(content.xmlUtf8.constData(), std::size_t(content.xmlUtf8.size()));
  return doc.select_nodes("/KeePassFile/Meta/Binaries/Binary").size();
}

std::shared_ptr<KdbxEntry> entryTitled(KdbxFile& file, const QString& title) {
  for (auto& e : file.rootGroup()->getAllEntries()) {
    if (text(e->getString(KdbxKeyCommon::title())) == title) return e;
  }
  return nullptr;
}

class UnusedBinaries : public ::testing::TestWithParam<int> {};

TEST_P(UnusedBinaries, RemovedAttachmentIsNotWrittenAndComesBackWithItsEntry) {
  Peer peer;
  std::shared_ptr<KdbxFile> file;
  if (GetParam() == 3) {
    // keepassxc-cli writes 3.1.
    peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), peer.path(QStringLiteral("a.kdbx"))},
             "test\ntest\n");
    file = await(format().read(peer.read(QStringLiteral("a.kdbx")), password(QStringLiteral("test"))));
    ASSERT_EQ(file->header().version().major, 3);
  } else {
    file = format().create(password(QStringLiteral("test")), QStringLiteral("Pool"));
    useAesKdf(file->header(), 1000);
  }
  auto doc = file->createEntry(file->rootGroup());
  doc->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Doc")));
  doc->createBinary(marked("keep"), QStringLiteral("keep.txt"));
  auto old = file->createEntry(file->rootGroup());
  old->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Old")));
  old->createBinary(marked("history"), QStringLiteral("old.txt"));
  file = await(format().read(await(file->save()), password(QStringLiteral("test"))));

  // Old: the history item made by the removal keeps old.txt. Doc: scan.pdf
  // is attached and removed again within the session, so nothing refers to it.
  doc = entryTitled(*file, QStringLiteral("Doc"));
  old = entryTitled(*file, QStringLiteral("Old"));
  const KdbxBinaryPtr scan = doc->createBinary(marked("scan"), QStringLiteral("scan.pdf"));
  ASSERT_TRUE(scan);
  doc->removeBinary(KdbxKey(QStringLiteral("scan.pdf")));
  ASSERT_EQ(doc->history().size(), 1u);
  EXPECT_FALSE(doc->history()[0]->getBinary(KdbxKey(QStringLiteral("scan.pdf"))));
  old->removeBinary(KdbxKey(QStringLiteral("old.txt")));
  ASSERT_EQ(old->history().size(), 1u);
  EXPECT_EQ(file->ctx()->binaries().size(), 3u);  // the pool keeps it for the session

  const QByteArray saved = await(file->save());
  const QByteArray payload = payloadOf(saved);
  EXPECT_FALSE(payload.contains(marked("scan")));
  EXPECT_TRUE(payload.contains(marked("keep")));
  EXPECT_TRUE(payload.contains(marked("history")));
  EXPECT_EQ(poolSizeOf(saved), 2u);
  EXPECT_EQ(file->ctx()->binaries().size(), 3u);

  // The references are renumbered: the peer finds every key used and the right bytes.
  peer.write(QStringLiteral("saved.kdbx"), saved);
  const QString db = peer.path(QStringLiteral("saved.kdbx"));
  peer.run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), db}, "test\n");
  EXPECT_FALSE(peer.lastError().contains("unused")) << peer.lastError().toStdString();
  peer.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), db, QStringLiteral("Doc"),
            QStringLiteral("keep.txt"), peer.path(QStringLiteral("keep.out"))},
           "test\n");
  EXPECT_FALSE(peer.lastError().contains("unused")) << peer.lastError().toStdString();
  EXPECT_EQ(peer.read(QStringLiteral("keep.out")), marked("keep"));
  auto back = await(format().read(saved, password(QStringLiteral("test"))));
  auto backOld = entryTitled(*back, QStringLiteral("Old"));
  ASSERT_TRUE(backOld);
  EXPECT_FALSE(backOld->getBinary(KdbxKey(QStringLiteral("old.txt"))));
  ASSERT_EQ(backOld->history().size(), 1u);
  ASSERT_TRUE(backOld->history()[0]->getBinary(KdbxKey(QStringLiteral("old.txt"))));
  EXPECT_EQ(backOld->history()[0]->getBinary(KdbxKey(QStringLiteral("old.txt")))->toByteArray(), marked("history"));

  // Put back (as an undo does), the very binary is written again.
  doc->setBinary(KdbxKey(QStringLiteral("scan.pdf")), scan);
  EXPECT_EQ(file->ctx()->binaries().size(), 3u);
  const QByteArray again = await(file->save());
  EXPECT_TRUE(payloadOf(again).contains(marked("scan")));
  EXPECT_EQ(poolSizeOf(again), 3u);
  auto reread = await(format().read(again, password(QStringLiteral("test"))));
  EXPECT_EQ(entryTitled(*reread, QStringLiteral("Doc"))->getBinary(KdbxKey(QStringLiteral("scan.pdf")))->toByteArray(),
            marked("scan"));
}

INSTANTIATE_TEST_SUITE_P(Versions, UnusedBinaries, ::testing::Values(3, 4),
                         [](const auto& info) { return "kdbx" + std::to_string(info.param); });

}  // namespace
}  // namespace kdbx
