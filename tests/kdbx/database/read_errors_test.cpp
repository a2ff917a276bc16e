// What the bytes of a file alone tell before any key is derived
// (KdbxFormat::checkFile), what a read of them raises, and the words a user
// is told for each kind of read error.

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "damaged_kdbx_files.h"
#include "database_test_support.h"
#include "qt_printers.h"

namespace kdbx {
namespace {

using namespace dbtest;

// A 4.0 database (AES-KDF, few rounds) big enough for several blocks' worth of cuts.
QByteArray v4File() {
  // The static is filled once, so the key is derived and the file saved a single time however many
  // cases ask for it. Cases also count on equal bytes from each call:
  // v4File().first(v4File().size() - 60) calls it twice.
  static const QByteArray bytes = [] {
    auto file = format().create(password(QStringLiteral("pw")), QStringLiteral("Errors"));
    useAesKdf(file->header(), 1000);
    auto entry = file->createEntry(file->rootGroup());
    entry->setString(KdbxKeyCommon::title(), plain(QStringLiteral("An entry")));
    return await(file->save());
  }();
  return bytes;
}

QByteArray v31File() {
  // Made once by running the peer's db-create command and reading back the file it wrote. The
  // password goes in twice, one line each.
  static const QByteArray bytes = [] {
    Peer peer;
    peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
              QStringLiteral("100"), peer.path(QStringLiteral("a.kdbx"))},
             "pw\npw\n");
    return peer.read(QStringLiteral("a.kdbx"));
  }();
  return bytes;
}

QByteArray randomBytes(int size) {
  QByteArray bytes(size, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Filling goes
  // by 4-byte words: 4096 bytes take 1024 of them. A size that is no multiple of 4 would leave its
  // last bytes zero.
  QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

// Parses the header and takes the position where the reader stops, so that a cut can be placed
// relative to the header's end whatever its length.
qsizetype headerLength(const QByteArray& file) {
  ReaderHelper reader(file);
  KdbxHeader::read(reader);
  return reader.pos();
}

// Takes the bytes by value, so the change lands in a copy and the array cached by v4File() stays
// whole for the other cases.
QByteArray withByte(QByteArray bytes, qsizetype at, char value) {
  bytes[at] = value;
  return bytes;
}

// "ok", or "<kind>: <words>" as readErrorMessage gives them.
QString checked(const QByteArray& bytes) {
  // Handlers are tried in order, so the two narrow kinds, empty and foreign, stand before damaged
  // and unsupported; a broader type placed first would swallow them. An exception of another type
  // escapes and fails the test.
  try {
    KdbxFormat::checkFile(bytes);
    return QStringLiteral("ok");
  } catch (const KdbxEmptyFileException& e) {
    return QStringLiteral("empty: ") + readErrorMessage(e).value_or(QString());
  } catch (const KdbxNotKdbxFileException& e) {
    return QStringLiteral("foreign: ") + readErrorMessage(e).value_or(QString());
  } catch (const KdbxCorruptedFileException& e) {
    return QStringLiteral("damaged: ") + readErrorMessage(e).value_or(QString());
  } catch (const KdbxUnsupportedException& e) {
    return QStringLiteral("unsupported: ") + readErrorMessage(e).value_or(QString());
  }
}

struct CheckCase {
  const char* name;
  // A function and not the bytes themselves, so that a file is built when its test runs and not
  // while the table is initialised before main().
  std::function<QByteArray()> bytes;
  const char* expected;
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kForeign = "foreign: This is not a KeePass database (.kdbx) file.";

// The cuts follow the KDBX 4 layout. A 32-byte hash and a 32-byte HMAC come after the header, so
// 40 bytes past it ends inside the HMAC. The closing empty block takes 36 bytes, an HMAC and a
// 4-byte length: cutting 36 removes just that block, while cutting 60 also reaches 24 bytes into
// the data before it.
const CheckCase kCases[] = {
    {"empty", [] { return QByteArray(); }, "empty: The file is empty."},
    {"signature_cut", [] { return v4File().first(5); },
     "damaged: The file is damaged or incomplete (The file ends inside its header.)"},
    {"random", [] { return randomBytes(4096); }, kForeign},
    {"png", [] { return QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + randomBytes(64); }, kForeign},
    {"kdb_1x", [] { return withByte(v4File(), 4, '\x65'); }, kForeign},
    {"v4_whole", [] { return v4File(); }, "ok"},
    {"v4_cut_100", [] { return v4File().first(100); }, "damaged: The file is damaged or incomplete ("},
    {"v4_cut_after_header", [] { return v4File().first(headerLength(v4File()) + 40); },
     "damaged: The file is damaged or incomplete (The file ends inside its header.)"},
    {"v4_cut_in_block", [] { return v4File().first(v4File().size() - 60); },
     "damaged: The file is damaged or incomplete ("},
    {"v4_cut_before_last_block", [] { return v4File().first(v4File().size() - 36); },
     "damaged: The file is damaged or incomplete (The file ends before its last block.)"},
    {"v4_header_changed", [] { return withByte(v4File(), 20, char(v4File()[20] ^ 1)); },
     "damaged: The file is damaged or incomplete ("},
    {"v4_version_5", [] { return withByte(v4File(), 10, '\x05'); },
     "unsupported: Unsupported kdbx version 5.0. Only 3.x and 4.x is supported."},
    {"v31_whole", [] { return v31File(); }, "ok"},
    {"v31_cut_100", [] { return v31File().first(100); }, "damaged: The file is damaged or incomplete ("},
    {"v31_cut_in_content", [] { return v31File().first(v31File().size() - 5); },
     "damaged: The file is damaged or incomplete (The encrypted content is incomplete.)"},
};

class CheckFileTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckFileTable, TellsWhatTheBytesShow) {
  const QString expected = QString::fromUtf8(GetParam().expected);
  const QString shown = checked(GetParam().bytes());
  // An expected text ending in "(" is a prefix: the detail that follows is left open, and only the
  // start and the closing bracket are checked. Other rows must match in full.
  if (expected.endsWith(QLatin1Char('('))) {
    EXPECT_TRUE(shown.startsWith(expected) && shown.endsWith(QLatin1Char(')'))) << shown.toStdString();
  } else {
    EXPECT_EQ(shown.toStdString(), expected.toStdString());
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CheckFileTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read raises the same kinds for empty and foreign files, before any key.
TEST(ReadErrors, EmptyAndForeignFilesAreTypedByTheRead) {
  // The password is the right one, so an error has to come from the bytes. The result is the error
  // as text, or an empty string when the file opens, as the last line checks.
  const auto readError = [](QByteArray bytes) {
    return await(errorOf(format().read(std::move(bytes), password(QStringLiteral("pw")))));
  };
  EXPECT_EQ(readError(QByteArray()), QStringLiteral("KdbxCorruptedFileException{message: The file is empty.}"));
  EXPECT_EQ(readError(randomBytes(1024)),
            QStringLiteral("KdbxUnsupportedException{hint: This is not a KeePass database (.kdbx) file.}"));
  EXPECT_EQ(readError(v4File()), QString()) << "opens";
}

// A file damaged inside (a value that is no Base64 or no UTF-8, a
// key-derivation value of the wrong type, an object with two UUIDs) is a
// damaged file like any other: the read raises KdbxCorruptedFileException,
// told in words.
class DamagedContentTable : public ::testing::TestWithParam<damaged_kdbx_files::DamagedFile> {};

TEST_P(DamagedContentTable, IsADamagedFileInWords) {
  const damaged_kdbx_files::DamagedFile& f = GetParam();
  // The narrow handler comes first. The second turns any other standard exception into a failure
  // that shows its text, which tells more than an uncaught one.
  try {
    await(format().read(f.bytes(), password(QStringLiteral("pw"))));
    ADD_FAILURE() << "opened";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(readErrorMessage(e), f.words);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not told as a damaged file: " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedContentTable, ::testing::ValuesIn(damaged_kdbx_files::all()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadErrors, WordsForEveryKind) {
  EXPECT_EQ(readErrorMessage(KdbxInvalidKeyException()), QStringLiteral("Invalid password or key file."));
  // The reason is put in brackets with its own full stop kept inside. With no reason, or an empty
  // one, the brackets are dropped and the sentence ends plainly.
  EXPECT_EQ(readErrorMessage(KdbxCorruptedFileException(QStringLiteral("Header hash does not match."))),
            QStringLiteral("The file is damaged or incomplete (Header hash does not match.)"));
  EXPECT_EQ(readErrorMessage(KdbxCorruptedFileException()), QStringLiteral("The file is damaged or incomplete."));
  EXPECT_EQ(readErrorMessage(KdbxCorruptedFileException(QString())),
            QStringLiteral("The file is damaged or incomplete."));
  // The hint is shown as it stands, with nothing put around it, so it must already be fit for a
  // user to read.
  EXPECT_EQ(readErrorMessage(KdbxUnsupportedException(QStringLiteral("Database too large"))),
            QStringLiteral("Database too large"));
  // Errors that are not read errors give no words at all, so a caller has to handle the empty
  // result itself.
  EXPECT_EQ(readErrorMessage(StateError("Bad state")), std::nullopt);
  EXPECT_EQ(readErrorMessage(std::runtime_error("other")), std::nullopt);
}

}  // namespace
}  // namespace kdbx
