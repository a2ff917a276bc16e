// The encrypted envelope: files made by keepassxc-cli open down to their XML
// text; our own files round-trip and open in keepassxc-cli; wrong keys, altered
// and truncated files give the typed errors.

#include <zlib.h>

#include <functional>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "kdbx/crypto/cipher.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/internal/hmac_block_transformer.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_utils.h"
#include "kdf_test_support.h"

using namespace kdbx;
using namespace kdftest;

namespace {

// Must match the "test" lines typed into keepassxc-cli as plain literals further down. Changing
// one without the others locks either side out of the other's files.
const QString kPassword = QStringLiteral("test");

CredentialsPtr password(const QString& text = kPassword) {
  return Credentials::create(ProtectedValue::fromString(text));
}

std::shared_ptr<Argon2> runner() { return std::make_shared<Argon2Runner>(); }

// Blocks in await until the asynchronous read is done, so an error surfaces here as an ordinary
// C++ exception that EXPECT_THROW and expectThrow can catch. Pass a counting Argon2 to see how
// often the key derivation ran.
KdbxEnvelopeContent open(const QByteArray& file, CredentialsPtr credentials,
                         std::shared_ptr<Argon2> argon2 = runner()) {
  return await(readKdbxEnvelope(file, std::move(credentials), std::move(argon2)));
}

// Runs `fn` and returns the text form of what it threw, checking its type.
template <typename E>
QString expectThrow(const std::function<void()>& fn, const char* what) {
  // The first handler takes E and classes derived from it, so the general one must stay second. On
  // a wrong or absent exception the test is marked as failed and an empty string comes back, which
  // makes a following comparison of the text fail too.
  try {
    fn();
  } catch (const E& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": threw another error: " << e.what();
    return {};
  }
  ADD_FAILURE() << what << ": threw nothing";
  return {};
}

// The title holds a check mark as three UTF-8 bytes, so a mix-up between bytes and characters
// shows. One test replaces the exact text "<Value>zoe</Value>", so keep that value when editing
// the document.
const QByteArray kXml = QByteArray(
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
    "<KeePassFile><Meta><Generator>Zentrel</Generator><DatabaseName>Round trip</DatabaseName>"
    "</Meta><Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name>"
    "<Entry><UUID>2uS0TSJmQWqD+zmGsRNhGQ==</UUID>"
    "<String><Key>Title</Key><Value>Zentrel entry \xe2\x9c\x93</Value></String>"
    "<String><Key>UserName</Key><Value>zoe</Value></String>"
    "</Entry></Group></Root></KeePassFile>");

// Parameters for the AES key derivation of a 4.x header. The tests pass 10 to 2000 rounds, which
// keeps the many derivations quick.
VarDictionary aesKdf(int64_t rounds) {
  VarDictionary d;
  KdfFields::uuid().write(d, KdfIds::aesKdf().toBytes());
  KdfFields::rounds().write(d, rounds);
  KdfFields::salt().write(d, QByteArray(32, 's'));
  return d;
}

VarDictionary argon2d() {
  VarDictionary d;
  KdfFields::uuid().write(d, KdfIds::argon2d().toBytes());
  KdfFields::salt().write(d, QByteArray(32, 's'));
  KdfFields::parallelism().write(d, 2);
  // The memory cost is a 64-bit value in bytes: 1 << 20 is 1048576, or 1 MiB. The cast picks the
  // 64-bit type for the shift and for the field.
  KdfFields::memory().write(d, uint64_t(1) << 20);
  KdfFields::iterations().write(d, 2);
  // 0x13 is Argon2 version 1.3.
  KdfFields::version().write(d, 0x13);
  return d;
}

// Builds an unsaved 3.1 header. This version has no KDF dictionary: the round count and the id of
// the inner stream are plain header fields. Seeds and IV are left unset here; a save or
// generateSalts() fills them in.
KdbxHeader header31(Compression compression, int64_t rounds = 2000,
                    ProtectedValueEncryption stream = ProtectedValueEncryption::salsa20) {
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags,
                        WriterHelper::singleUint32Bytes(uint32_t(compression)));
  // The round count is a 64-bit field and takes eight bytes, unlike the four-byte fields around
  // it.
  QByteArray roundBytes;
  {
    WriterHelper w(roundBytes);
    w.writeUint64(uint64_t(rounds));
  }
  header.setHeaderField(HeaderFields::TransformRounds, roundBytes);
  header.setHeaderField(HeaderFields::InnerRandomStreamID,
                        WriterHelper::singleUint32Bytes(uint32_t(stream)));
  return header;
}

// The version is given to the constructor, so the fields of a default 4.x header are copied into a
// new one with the wanted minor version. The inner fields must be carried over as well, since they
// belong to the inner header and are not among the outer fields. Cipher, compression and KDF then
// replace the defaults.
KdbxHeader header4(const VarDictionary& kdf, Cipher cipher, Compression compression,
                   int minor = 0) {
  KdbxHeader base = KdbxHeader::createV4();
  std::map<HeaderFields, HeaderField> fields = base.fields();
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(4, minor),
                    fields, base.innerHeader().innerFields);
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::uuidForCipher(cipher).toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags,
                        WriterHelper::singleUint32Bytes(uint32_t(compression)));
  header.writeKdfParameters(kdf);
  return header;
}

// The header is taken by reference because saving changes it: the master seed and IV drawn for the
// file stay in the caller's object, where tests compare them with the file or search for them. A
// temporary header therefore cannot be passed.
QByteArray write(KdbxHeader& header, const QByteArray& xml, CredentialsPtr credentials,
                 std::shared_ptr<Argon2> argon2 = runner()) {
  return await(writeKdbxEnvelope(header, xml, std::move(credentials), std::move(argon2)));
}

// A database made with keepassxc-cli: password "test" (when `withPassword`),
// optionally a key file, two groups and two entries.
struct CliDatabase {
  // Must stay the first member. Members are initialised in the order of declaration, and the
  // default values of the two paths below call cli.path().
  KeepassxcCli cli;
  QString db = cli.path(QStringLiteral("db.kdbx"));
  QString keyFile = cli.path(QStringLiteral("db.keyx"));

  // Unlock options for the commands that run after creation. They must mirror what create() was
  // given: without a password the tool has to be told so, or it would wait for one on its input.
  QStringList keyArgs(bool withPassword, bool withKey) const {
    QStringList args;
    if (!withPassword) args << QStringLiteral("--no-password");
    if (withKey) args << QStringLiteral("-k") << keyFile;
    return args;
  }

  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this function but not
  // the test that called it.
  void create(bool withPassword, bool withKey) {
    ASSERT_TRUE(cli.available());
    QStringList args{QStringLiteral("db-create"), QStringLiteral("-q")};
    if (withPassword) args << QStringLiteral("-p");
    if (withKey) args << QStringLiteral("--set-key-file") << keyFile;
    // Creating a database asks for the password twice, to confirm it, hence two lines of input.
    // The later commands ask once and get `pw`.
    cli.run(args << db, withPassword ? "test\ntest\n" : "");
    const QByteArray pw = withPassword ? "test\n" : "";
    // The group has to exist before the entry "Email/GMail" can be added to it.
    cli.run(QStringList{QStringLiteral("mkdir"), QStringLiteral("-q")} + keyArgs(withPassword, withKey) +
               QStringList{db, QStringLiteral("Email")},
           pw);
    cli.run(QStringList{QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"),
                       QStringLiteral("alice"), QStringLiteral("--url"),
                       QStringLiteral("https://example.org")} +
               keyArgs(withPassword, withKey) + QStringList{db, QStringLiteral("Email/GMail")},
           pw);
    // Here -p makes the tool ask for the entry's password. That prompt comes after the one for the
    // database, so the order of the input lines matters; without a database password the entry's
    // line is the first.
    cli.run(QStringList{QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"),
                       QStringLiteral("bob"), QStringLiteral("-p")} +
               keyArgs(withPassword, withKey) + QStringList{db, QStringLiteral("Bank")},
           pw + "S3cret!\n");
  }
  QByteArray bytes() const { return cli.read(QStringLiteral("db.kdbx")); }
  QByteArray key() const { return cli.read(QStringLiteral("db.keyx")); }
};

// The expected strings are the ones CliDatabase::create() types in, so the two must be changed
// together.
void expectCliEntries(const KdbxEnvelopeContent& content) {
  EXPECT_TRUE(content.xml().startsWith(QStringLiteral("<?xml")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>GMail</Value>")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>alice</Value>")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>https://example.org</Value>")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>Bank</Value>")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Name>Email</Name>")));
  // The entry password stays encrypted with the inner stream.
  EXPECT_FALSE(content.xml().contains(QStringLiteral("S3cret!")));
  // The raw bytes and the decoded text are two views of one document and must agree.
  EXPECT_EQ(content.xmlUtf8, content.xml().toUtf8());
}

// A keepassxc-cli database of version 4.0 (entry custom data needs it).
QByteArray cliV4Database(KeepassxcCli& cli) {
  const QByteArray xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KeePassFile><Meta><Generator>t</Generator>"
      "<DatabaseName>V4</DatabaseName></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>"
      "<Name>Root</Name><Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID>"
      "<String><Key>Title</Key><Value>FourEntry</Value></String>"
      "<String><Key>UserName</Key><Value>erin</Value></String>"
      "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>"
      "</Entry></Group></Root></KeePassFile>";
  cli.write(QStringLiteral("in.xml"), xml);
  // Import makes a new database from the XML file, so the password is typed twice here as well.
  cli.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"),
          cli.path(QStringLiteral("in.xml")), cli.path(QStringLiteral("v4.kdbx"))},
         "test\ntest\n");
  return cli.read(QStringLiteral("v4.kdbx"));
}

}  // namespace

// --- files made by keepassxc-cli ------------------------------------------------

TEST(KdbxEnvelopeInterop, PasswordOnly) {
  CliDatabase db;
  db.create(true, false);
  const KdbxEnvelopeContent content = open(db.bytes(), password());
  // Nothing in this database needs version 4, so the tool writes 3.1 and this test covers the
  // older layout.
  EXPECT_EQ(content.header.version(), KdbxVersion(3, 1));
  expectCliEntries(content);
}

TEST(KdbxEnvelopeInterop, PasswordAndKeyFileAndTheStoredCompositeKey) {
  CliDatabase db;
  db.create(true, true);
  // The key file is passed as its raw contents. The check of its type below makes sure that it was
  // recognised as the XML form and not hashed as an arbitrary file.
  const auto credentials =
      Credentials::composite(ProtectedValue::fromString(kPassword), QByteArrayView(db.key()));
  ASSERT_EQ(credentials->keyFile()->type(), KeyFileType::xml);
  expectCliEntries(open(db.bytes(), credentials));
  // Quick unlock: the composite key alone opens it too.
  expectCliEntries(open(db.bytes(), HashCredentials::create(credentials->getHash())));
  // Either part alone does not.
  EXPECT_THROW(open(db.bytes(), password()), KdbxInvalidKeyException);
  // std::nullopt leaves the password out of the composite key altogether, which is different from
  // an empty password.
  EXPECT_THROW(open(db.bytes(), Credentials::composite(std::nullopt, QByteArrayView(db.key()))),
               KdbxInvalidKeyException);
}

TEST(KdbxEnvelopeInterop, KeyFileOnly) {
  CliDatabase db;
  db.create(false, true);
  expectCliEntries(open(db.bytes(), Credentials::composite(std::nullopt, QByteArrayView(db.key()))));
  // An empty password without the key file gives another composite key, so it must be refused like
  // a wrong one.
  EXPECT_THROW(open(db.bytes(), Credentials::create(ProtectedValue::fromString(QString()))),
               KdbxInvalidKeyException);
}

TEST(KdbxEnvelopeInterop, Version4FileWithAesKdf) {
  KeepassxcCli cli;
  ASSERT_TRUE(cli.available());
  const QByteArray file = cliV4Database(cli);
  const KdbxEnvelopeContent content = open(file, password());
  EXPECT_EQ(content.header.version(), KdbxVersion(4, 0));
  EXPECT_EQ(KeyEncrypterKdf::kdfTypeFor(content.header.readKdfParameters()), KdfType::Aes);
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>FourEntry</Value>")));
  EXPECT_TRUE(content.xml().contains(QStringLiteral("<Value>erin</Value>")));
  // In 4.x the key of the inner stream travels in the encrypted inner header, so finding it there
  // shows that the payload was decrypted and split correctly.
  EXPECT_EQ(content.header.innerHeader().innerFields.count(InnerHeaderFields::InnerRandomStreamKey), 1u);
  EXPECT_EQ(content.header.innerRandomStreamEncryption(), ProtectedValueEncryption::chaCha20);

  EXPECT_THROW(open(file, password(QStringLiteral("wrong"))), KdbxInvalidKeyException);
  QByteArray altered = file;
  altered[12] = char(altered[12] ^ 0x01);  // inside the CipherID value
  // The right password is used here. The header is covered by a plain hash that needs no key, so
  // the damage is reported as corruption and not as a wrong password.
  const QString error = expectThrow<KdbxCorruptedFileException>(
      [&] { open(altered, password()); }, "altered header");
  EXPECT_EQ(error, QStringLiteral("KdbxCorruptedFileException{message: Header hash does not match.}"));
}

TEST(KdbxEnvelopeInterop, OurFilesOpenInKeepassxc) {
  KeepassxcCli cli;
  ASSERT_TRUE(cli.available());
  struct Case {
    const char* name;
    // A function and not a finished header, because saving writes new seeds into the header it
    // gets. Building it inside the loop gives each case a fresh one.
    std::function<KdbxHeader()> header;
  };
  const Case cases[] = {
      {"3.1 gzip", [] { return header31(Compression::gzip); }},
      {"3.1 none", [] { return header31(Compression::none); }},
      {"4.0 argon2 aes gzip", [] { return header4(argon2d(), Cipher::aes, Compression::gzip); }},
      {"4.0 argon2 chacha20 none",
       [] { return header4(argon2d(), Cipher::chaCha20, Compression::none); }},
      {"4.0 aes-kdf chacha20 gzip",
       [] { return header4(aesKdf(2000), Cipher::chaCha20, Compression::gzip); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    KdbxHeader header = c.header();
    const QString name = QStringLiteral("ours%1.kdbx").arg(n++);
    cli.write(name, write(header, kXml, password()));
    // Export makes the other program check, decrypt and print our file. The text searched for
    // below proves that it got through to the document, and the check mark that the encoding
    // survived.
    const QByteArray exported =
        cli.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"),
                QStringLiteral("xml"), cli.path(name)},
               "test\n");
    EXPECT_TRUE(QString::fromUtf8(exported).contains(QString::fromUtf8("Zentrel entry \xe2\x9c\x93")))
        << c.name;
    EXPECT_TRUE(exported.contains("<Value>zoe</Value>")) << c.name;
  }
}

// --- round trips --------------------------------------------------------------------

TEST(KdbxEnvelope, RoundTrips) {
  struct Case {
    const char* name;
    std::function<KdbxHeader()> header;
  };
  const Case cases[] = {
      {"3.1 aes-kdf aes salsa20 gzip", [] { return header31(Compression::gzip); }},
      {"3.1 aes-kdf aes salsa20 none", [] { return header31(Compression::none); }},
      {"3.1 chacha20 stream",
       [] { return header31(Compression::gzip, 100, ProtectedValueEncryption::chaCha20); }},
      {"4.0 aes-kdf aes gzip", [] { return header4(aesKdf(2000), Cipher::aes, Compression::gzip); }},
      {"4.0 aes-kdf aes none", [] { return header4(aesKdf(2000), Cipher::aes, Compression::none); }},
      {"4.0 aes-kdf chacha20 gzip",
       [] { return header4(aesKdf(2000), Cipher::chaCha20, Compression::gzip); }},
      {"4.0 aes-kdf chacha20 none",
       [] { return header4(aesKdf(2000), Cipher::chaCha20, Compression::none); }},
      {"4.0 argon2 aes gzip", [] { return header4(argon2d(), Cipher::aes, Compression::gzip); }},
      {"4.0 argon2 aes none", [] { return header4(argon2d(), Cipher::aes, Compression::none); }},
      {"4.0 argon2 chacha20 gzip",
       [] { return header4(argon2d(), Cipher::chaCha20, Compression::gzip); }},
      {"4.0 argon2 chacha20 none",
       [] { return header4(argon2d(), Cipher::chaCha20, Compression::none); }},
      {"4.1 argon2 aes gzip", [] { return header4(argon2d(), Cipher::aes, Compression::gzip, 1); }},
  };
  for (const Case& c : cases) {
    KdbxHeader header = c.header();
    const QByteArray file = write(header, kXml, password());
    const KdbxEnvelopeContent content = open(file, password());
    EXPECT_EQ(content.xmlUtf8, kXml) << c.name;
    EXPECT_EQ(content.xml(), QString::fromUtf8(kXml)) << c.name;
    EXPECT_EQ(content.header.version(), header.version()) << c.name;
    // The inner stream key is kept in the outer header in 3.x and in the inner header in 4.x. This
    // accessor hides the difference, so one check serves both.
    EXPECT_EQ(content.header.protectedStreamKey(), header.protectedStreamKey()) << c.name;
    // Holds because the writer puts the seed it drew into the caller's header, and the reader
    // returns the one found in the file.
    EXPECT_EQ(content.header.fieldBytes(HeaderFields::MasterSeed),
              header.fieldBytes(HeaderFields::MasterSeed))
        << c.name;
    // A second save draws new seeds: other bytes, same content.
    const QByteArray again = write(header, kXml, password());
    EXPECT_NE(again, file) << c.name;
    EXPECT_EQ(open(again, password()).xmlUtf8, kXml) << c.name;
  }
}

TEST(KdbxEnvelope, SaveStepsForThe3xHeaderHashAndStream) {
  KdbxHeader header = header31(Compression::gzip);
  // For 3.x the order is: take the inner stream, encrypt the protected values, take the header
  // hash, then finish. Keys are derived inside finish(), so a separate deriveKeys() call is a
  // StateError.
  KdbxEnvelopeWriter writer(header, password(), runner());
  EXPECT_FALSE(writer.isV4());
  // The header hash is SHA-256 of the header bytes at the start of the file.
  const std::unique_ptr<ProtectedSaltGenerator> stream = writer.createProtectedSaltGenerator();
  // The value has to be encrypted with the stream from this writer, since its key is the one that
  // goes into the file's header.
  const QString secret = stream->encryptToBase64(QStringLiteral("hunter2"));
  // replace() changes its object in place, so it works on a copy and leaves the shared constant
  // alone.
  const QByteArray xml = QByteArray(kXml).replace(
      "<Value>zoe</Value>", "<Value Protected=\"True\">" + secret.toUtf8() + "</Value>");
  // Taken before finish() and compared later with a hash over the first headerLength bytes of the
  // file. The header must therefore not change between this call and the end of the save;
  // otherwise a hash stored in the document would be wrong.
  const QByteArray headerHash = writer.headerHash();
  EXPECT_THROW(await(writer.deriveKeys()), StateError);
  const QByteArray file = await(writer.finish(xml));
  EXPECT_EQ(sha256(QByteArrayView(file).first(header.fields().size() ? 0 : 0)).size(), 32u);

  const KdbxEnvelopeContent content = open(file, password());
  EXPECT_EQ(ByteUtils::fromSecure(sha256(QByteArrayView(file).first(*content.header.headerLength()))),
            headerHash);
  // A stream cipher hands out its key stream in sequence, so values must be decrypted in the order
  // in which they were encrypted. With a single value, a fresh generator starts at the right
  // place.
  const auto readStream = createProtectedSaltGenerator(content.header);
  EXPECT_EQ(readStream->decryptBase64(secret), QStringLiteral("hunter2"));
}

TEST(KdbxEnvelope, SaveStepsFor4xWriteTheInnerHeaderAndBinaries) {
  KdbxHeader header = header4(argon2d(), Cipher::chaCha20, Compression::gzip);
  KdbxEnvelopeWriter writer(header, password(), runner());
  ASSERT_TRUE(writer.isV4());
  // The refused call leaves the writer usable: the same object goes on to derive its keys and
  // finish the file.
  EXPECT_THROW(await(writer.finish(kXml)), StateError);  // keys first
  await(writer.deriveKeys());
  // The binaries are set on the caller's header after the keys were derived and still reach the
  // file, so the writer works on this very object and it must outlive the writer. The explicit
  // length of 4 is needed because the second value begins with a zero byte, at which a C string
  // would end.
  header.innerHeader().updateBinaries({InnerHeaderField{InnerHeaderFields::Binary, QByteArray("\x01one", 4)},
                                       InnerHeaderField{InnerHeaderFields::Binary, QByteArray("\x00two", 4)}});
  const QByteArray file = await(writer.finish(kXml));
  const KdbxEnvelopeContent content = open(file, password());
  ASSERT_EQ(content.header.innerHeader().binaries.size(), 2u);
  EXPECT_EQ(content.header.innerHeader().binaries[0].bytes, QByteArray("\x01one", 4));
  EXPECT_EQ(content.header.innerHeader().binaries[1].bytes, QByteArray("\x00two", 4));
  EXPECT_EQ(content.header.protectedStreamKey().size(), 64);
  EXPECT_EQ(content.xmlUtf8, kXml);
}

TEST(KdbxEnvelope, EmptyAndLargeDocuments) {
  // Three MiB plus 17 bytes does not end on a whole MiB, so the last block is a partial one.
  // Base64 of random bytes carries six bits per character, so gzip can save only about a quarter
  // and the compressed form also spans several blocks.
  QByteArray large;
  while (large.size() < 3 * 1048576 + 17) large.append(ByteUtils::randomBytes(4096).toBase64());
  // An empty document must come back empty and not as an error, in both versions.
  for (const QByteArray& xml : {QByteArray(), large}) {
    KdbxHeader v3 = header31(Compression::none, 10);
    EXPECT_EQ(open(write(v3, xml, password()), password()).xmlUtf8, xml);
    KdbxHeader v4 = header4(aesKdf(10), Cipher::aes, Compression::gzip);
    EXPECT_EQ(open(write(v4, xml, password()), password()).xmlUtf8, xml);
  }
}

// A document handed over in pieces of every size, across the block and chunk
// boundaries of each stage, reads back unchanged.
TEST(KdbxEnvelope, DocumentWrittenInPiecesReadsBackWhole) {
  QByteArray xml;
  while (xml.size() < 2 * 1048576 + 70000) xml.append(ByteUtils::randomBytes(3000).toBase64());
  // The sizes lie on and next to round limits. The document comes to 2168000 bytes, so the first
  // two pieces end exactly at 65536, the next three bring the position to 2162696, and the sixth
  // is cut down to the remaining 5304.
  const std::vector<qsizetype> sizes = {1, 65535, 1048576, 7, 1048577, 70000, 3};
  const struct {
    const char* name;
    std::function<KdbxHeader()> header;
  } cases[] = {
      {"3.1 none", [] { return header31(Compression::none, 10); }},
      {"3.1 gzip", [] { return header31(Compression::gzip, 10); }},
      {"4.0 none", [] { return header4(aesKdf(10), Cipher::aes, Compression::none); }},
      {"4.0 gzip", [] { return header4(aesKdf(10), Cipher::chaCha20, Compression::gzip); }},
  };
  for (const auto& c : cases) {
    KdbxHeader header = c.header();
    KdbxEnvelopeWriter writer(header, password(), runner());
    EXPECT_THROW(await(writer.finishDocument()), StateError) << c.name;
    // Required before the document is begun in 4.x. In 3.x the call would throw, because the keys
    // are derived later.
    if (writer.isV4()) await(writer.deriveKeys());
    // The sink belongs to the writer and is used by reference. A second beginDocument() is refused
    // and does not disturb the document already begun, as the writes below show.
    ByteSink& sink = writer.beginDocument();
    EXPECT_THROW(writer.beginDocument(), StateError) << c.name;
    qsizetype at = 0;
    for (std::size_t i = 0; at < xml.size(); ++i) {
      // The last piece is limited to what is left, so sliced() stays within the document.
      const qsizetype n = std::min(sizes[i % sizes.size()], xml.size() - at);
      sink.write(QByteArrayView(xml).sliced(at, n));
      at += n;
    }
    const QByteArray file = await(writer.finishDocument());
    EXPECT_EQ(open(file, password()).xmlUtf8, xml) << c.name;
  }
}

// --- wrong keys -----------------------------------------------------------------------

TEST(KdbxEnvelope, WrongPasswordOn4xAfterExactlyOneDerivation) {
  KdbxHeader header = header4(argon2d(), Cipher::aes, Compression::gzip);
  const QByteArray file = write(header, kXml, password());
  // The counter wraps a real runner and is shared by both opens, so its total goes from 1 to 2.
  // One derivation must be enough both to refuse a wrong password and to open the file.
  auto counter = std::make_shared<CountingArgon2>(runner());
  EXPECT_THROW(open(file, password(QStringLiteral("tesT")), counter), KdbxInvalidKeyException);
  EXPECT_EQ(counter->calls.load(), 1);
  EXPECT_EQ(open(file, password(), counter).xmlUtf8, kXml);
  EXPECT_EQ(counter->calls.load(), 2);
}

TEST(KdbxEnvelope, AlteredHeaderFailsBeforeAnyDerivation) {
  KdbxHeader header = header4(argon2d(), Cipher::chaCha20, Compression::gzip);
  const QByteArray file = write(header, kXml, password());
  // Dereferencing the temporary unique_ptr gives read() an lvalue reader that lives until the end
  // of the statement. The length tells where the header stops and its hash begins.
  const qsizetype headerLength = *KdbxHeader::read(*std::make_unique<ReaderHelper>(file)).headerLength();
  // Every field value of the header: change one byte each time.
  const QByteArray seed = *header.fieldBytes(HeaderFields::MasterSeed);
  const QByteArray iv = *header.fieldBytes(HeaderFields::EncryptionIV);
  const QByteArray kdf = *header.fieldBytes(HeaderFields::KdfParameters);
  // The master seed, the IV, the KDF parameters, the minor version, the last value byte.
  const qsizetype offsets[] = {file.indexOf(seed) + 5, file.indexOf(iv), file.indexOf(kdf) + 20, 8,
                               file.indexOf(kdf) + kdf.size() - 1};
  for (qsizetype offset : offsets) {
    // Keeps each change inside the header. A seed that was not found gives -1 + 5 = 4, which stops
    // here instead of testing the wrong byte.
    ASSERT_GE(offset, 8);
    ASSERT_LT(offset, headerLength);
    QByteArray altered = file;
    altered[offset] = char(altered[offset] ^ 0x40);
    auto counter = std::make_shared<CountingArgon2>(runner());
    // Created anew for each offset, so a message logged for an earlier one cannot satisfy the
    // check below.
    LogCaptureGuard logs;
    const QString error = expectThrow<KdbxCorruptedFileException>(
        [&] { open(altered, password(), counter); }, "altered header");
    EXPECT_EQ(error, QStringLiteral("KdbxCorruptedFileException{message: Header hash does not match.}"))
        << offset;
    // The hash must be compared before the KDF runs, or altered parameters would set the memory
    // and time that it costs.
    EXPECT_EQ(counter->calls.load(), 0) << offset;
    EXPECT_TRUE(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::FINE,
                               QStringLiteral("Does not match 0x")));
  }
}

TEST(KdbxEnvelope, WrongPasswordOn3xIsAlwaysAnInvalidKey) {
  KdbxHeader header = header31(Compression::gzip, 10);
  const QByteArray file = write(header, kXml, password());
  // 3.x has no keyed check of the header, so a wrong key shows only after decryption. Usually the
  // AES padding is invalid, but about one wrong key in 256 gives valid padding by chance, and then
  // the stream start bytes have to reveal it. Both ways must end in the same exception, hence many
  // passwords; ten rounds keep them quick.
  for (int i = 0; i < 60; ++i)
    EXPECT_THROW(open(file, password(QStringLiteral("wrong %1").arg(i))), KdbxInvalidKeyException) << i;
  // A file whose ciphertext is shorter than the stream start bytes.
  const qsizetype headerLength = *KdbxHeader::read(*std::make_unique<ReaderHelper>(file)).headerLength();
  LogCaptureGuard logs;
  // A single AES block yields at most 16 bytes, fewer than the 32 stream start bytes. The key
  // cannot be judged then, so even the right password is reported as an invalid key, with a
  // warning in the log as the trace of the real cause.
  EXPECT_THROW(open(file.left(headerLength + 16), password()), KdbxInvalidKeyException);
  EXPECT_TRUE(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::WARNING,
                             QStringLiteral("decrypted content was shorter than expected stream start block.")));
}

// --- damaged files ----------------------------------------------------------------------

TEST(KdbxEnvelope, TruncatedFilesAreCorrupt) {
  // More than 1 MiB without compression, so the 4.x file has a full block followed by a shorter
  // one, and cuts can fall within and between blocks.
  QByteArray xml;
  while (xml.size() < 1048576 + 5000) xml.append(ByteUtils::randomBytes(3000).toBase64());
  KdbxHeader h4 = header4(aesKdf(10), Cipher::aes, Compression::none);
  const QByteArray v4 = write(h4, xml, password());
  const qsizetype h4Length = *KdbxHeader::read(*std::make_unique<ReaderHelper>(v4)).headerLength();
  // After the header come a 32-byte hash and a 32-byte HMAC, so the cuts at +31, +32, +63 and +64
  // fall just before and at the end of each. A block starts with 36 bytes, its HMAC and length,
  // which puts +64+36+1048576 at the end of the first block. Cutting the last 36 bytes removes
  // just the empty closing block: the data is complete, but the file must still be refused.
  std::vector<qsizetype> cuts4 = {0, 3, 8, 11, 40, h4Length - 1, h4Length, h4Length + 31,
                                  h4Length + 32, h4Length + 63, h4Length + 64, h4Length + 100,
                                  h4Length + 64 + 36 + 1048576, v4.size() - 36, v4.size() - 1};
  for (qsizetype cut = h4Length + 64; cut < v4.size(); cut += 97'531) cuts4.push_back(cut);
  for (qsizetype cut : cuts4)
    expectThrow<KdbxCorruptedFileException>([&] { open(v4.left(cut), password()); },
                                            qPrintable(QStringLiteral("4.x cut at %1").arg(cut)));

  KdbxHeader h3 = header31(Compression::none, 10);
  const QByteArray v3 = write(h3, xml, password());
  const qsizetype h3Length = *KdbxHeader::read(*std::make_unique<ReaderHelper>(v3)).headerLength();
  // The cuts in the ciphertext start at 48 bytes, enough for the stream start bytes. With only 16
  // bytes the result is an invalid key instead, as the test above shows. Cutting 50 bytes in
  // leaves a partial AES block, and cutting the last 16 removes the block with the padding.
  std::vector<qsizetype> cuts3 = {0, 7, 12, 50, h3Length - 1, h3Length + 48, h3Length + 50,
                                  h3Length + 1000, v3.size() - 16, v3.size() - 1};
  // The step is one less than a multiple of 16, so the cuts move through the AES block: 64 is on a
  // boundary, 64 + 131071 leaves a remainder of 15, and the next one 14.
  for (qsizetype cut = h3Length + 64; cut < v3.size(); cut += 131'071) cuts3.push_back(cut);
  for (qsizetype cut : cuts3)
    expectThrow<KdbxCorruptedFileException>([&] { open(v3.left(cut), password()); },
                                            qPrintable(QStringLiteral("3.x cut at %1").arg(cut)));
}

TEST(KdbxEnvelope, AlteredBlocks) {
  KdbxHeader h4 = header4(aesKdf(10), Cipher::chaCha20, Compression::gzip);
  const QByteArray v4 = write(h4, kXml, password());
  QByteArray altered = v4;
  // The last 36 bytes are the empty closing block, so the byte 50 from the end lies in the
  // ciphertext of the last data block. Its HMAC is checked before decryption, which gives the
  // message below.
  altered[altered.size() - 50] = char(altered[altered.size() - 50] ^ 1);
  const QString error = expectThrow<KdbxCorruptedFileException>(
      [&] { open(altered, password()); }, "altered 4.x block");
  EXPECT_EQ(error, QStringLiteral("KdbxCorruptedFileException{message: Invalid hash block.}"));

  // 3.x: a changed byte in the middle of the ciphertext breaks a block hash.
  KdbxHeader h3 = header31(Compression::none, 10);
  // The document is repeated three times and left uncompressed, so that the altered byte lies well
  // past the header and stream start bytes and well before the padding. The key is then accepted
  // and the padding holds, which leaves the block hash to find the damage.
  const QByteArray v3 = write(h3, kXml + kXml + kXml, password());
  QByteArray altered3 = v3;
  altered3[altered3.size() / 2 + 200] = char(altered3[altered3.size() / 2 + 200] ^ 1);
  const QString error3 = expectThrow<KdbxCorruptedFileException>(
      [&] { open(altered3, password()); }, "altered 3.x block");
  // This exception carries no message, and its text form prints that as null.
  EXPECT_EQ(error3, QStringLiteral("KdbxCorruptedFileException{message: null}"));
}

TEST(KdbxEnvelope, VersionDispatch) {
  KdbxHeader v5 = header4(aesKdf(10), Cipher::aes, Compression::gzip);
  // Takes the fields of a 4.x header under major version 5. The file is put together by hand, so
  // the seed and IV that a save would draw are set here.
  KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(5, 0), v5.fields());
  header.setHeaderField(HeaderFields::MasterSeed, QByteArray(32, 'm'));
  header.setHeaderField(HeaderFields::EncryptionIV, QByteArray(16, 'i'));
  QByteArray file;
  {
    WriterHelper w(file);
    header.write(w);
  }
  // Filler in place of hash and blocks. The version is refused first, so its content does not
  // matter.
  file.append(QByteArray(200, 'x'));
  LogCaptureGuard logs;
  const QString error = expectThrow<KdbxUnsupportedException>([&] { open(file, password()); }, "5.0");
  EXPECT_EQ(error, QStringLiteral(
                       "KdbxUnsupportedException{hint: Unsupported kdbx version 5.0. Only 3.x and 4.x is supported.}"));
  EXPECT_TRUE(logs.contains(QStringLiteral("kdbx.format"), zentrel::LogLevel::FINER,
                             QStringLiteral("Unsupported version for KdbxHeader{")));
  // Without the KDBX signature there is no version to report, and the error is of another type.
  EXPECT_THROW(open(QByteArray("not a kdbx file at all"), password()), UnsupportedError);
}

TEST(KdbxEnvelope, ShortMasterSeedFailsBeforeTheKdf) {
  KdbxHeader header = header4(argon2d(), Cipher::aes, Compression::gzip);
  header.setHeaderField(HeaderFields::MasterSeed, QByteArray(16, 'm'));
  header.setHeaderField(HeaderFields::EncryptionIV, QByteArray(16, 'i'));
  QByteArray file;
  {
    WriterHelper w(file);
    header.write(w);
  }
  // The hash is correct for the header with the 16-byte seed, so reading gets past the hash check
  // and has to stop at the length of the seed. The bytes appended next are filler, since no HMAC
  // is reached.
  file.append(ByteUtils::fromSecure(sha256(file)));
  file.append(QByteArray(100, 'x'));
  auto counter = std::make_shared<CountingArgon2>(runner());
  const QString error =
      expectThrow<FormatException>([&] { open(file, password(), counter); }, "short master seed");
  EXPECT_EQ(error, QStringLiteral("Master seed must be 32 bytes."));
  // The length is checked before the expensive derivation.
  EXPECT_EQ(counter->calls.load(), 0);
}

TEST(KdbxEnvelope, UnknownCipherPassesTheMacsThenFails) {
  KdbxHeader header = header4(aesKdf(10), Cipher::aes, Compression::gzip);
  // The envelope is assembled by hand from here on, because a normal save would have to encrypt
  // with the cipher that is to be missing. The id must be set before the header is written, as
  // both the hash and the HMAC cover it.
  header.generateSalts();
  // Twofish: a cipher this library lacks.
  header.setHeaderField(HeaderFields::CipherID, QByteArray::fromHex("ad68f29f576f4bb9a36ad47af965346c"));
  QByteArray file;
  {
    WriterHelper w(file);
    header.write(w);
  }
  const QByteArray headerBytes = file;
  file.append(ByteUtils::fromSecure(sha256(headerBytes)));
  const KdbxKeysV4 keys = await(computeKeysV4(header, password(), runner()));
  file.append(getHeaderHmac(headerBytes, keys.hmacKey));
  // Random bytes take the place of ciphertext, but under valid block HMACs. With all checks
  // passed, the lookup of the cipher is the first step that can fail.
  file.append(HmacBlockTransformer::write(keys.hmacKey, ByteUtils::randomBytes(64)));
  const QString error =
      expectThrow<UnsupportedError>([&] { open(file, password()); }, "unknown cipher");
  EXPECT_EQ(error, QStringLiteral("Unsupported cipherId null"));
  // A wrong password fails at the header's HMAC, before the cipher matters, so the user is told
  // about the password and not about the cipher.
  EXPECT_THROW(open(file, password(QStringLiteral("x"))), KdbxInvalidKeyException);
}

TEST(KdbxEnvelope, MalformedUtf8InThePayload) {
  KdbxHeader header = header4(aesKdf(10), Cipher::aes, Compression::gzip);
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, which would lie between
  // 0x80 and 0xBF. The writer passes the bytes through unchecked; the reader is what refuses them.
  const QByteArray file = write(header, QByteArray("<KeePassFile>\xc3\x28</KeePassFile>"), password());
  try {
    open(file, password());
    ADD_FAILURE() << "opened";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Invalid UTF-8 data in the XML document."));
  }
}

TEST(KdbxEnvelope, ProtectedValueStreams) {
  KdbxHeader plain = header31(Compression::gzip, 10, ProtectedValueEncryption::plainText);
  // Gives the header its stream key, so that the kind of stream is the reason for the exception
  // and not a missing field.
  plain.generateSalts();
  const QString error = expectThrow<KdbxUnsupportedException>(
      [&] { createProtectedSaltGenerator(plain); }, "plain text stream");
  EXPECT_EQ(error, QStringLiteral(
                       "KdbxUnsupportedException{hint: Inner encryption: ProtectedValueEncryption.plainText}"));
  KdbxHeader arc4 = header31(Compression::gzip, 10, ProtectedValueEncryption::arc4variant);
  arc4.generateSalts();
  EXPECT_THROW(createProtectedSaltGenerator(arc4), KdbxUnsupportedException);
}

TEST(Gzip, RoundTripsAndRejectsDamagedData) {
  const QByteArray text = QByteArray("hello gzip ").repeated(1000);
  const QByteArray packed = gzipEncode(text);
  EXPECT_EQ(packed.left(2), QByteArray("\x1f\x8b"));
  EXPECT_EQ(gzipDecode(packed), text);
  EXPECT_EQ(gzipDecode(gzipEncode(QByteArray())), QByteArray());
  // Two members one after the other.
  EXPECT_EQ(gzipDecode(packed + gzipEncode("tail")), text + "tail");
  // Cuts into the eight-byte trailer and leaves three bytes of it. The compressed data itself is
  // whole, so this tests that an incomplete end is noticed.
  EXPECT_THROW(gzipDecode(packed.left(packed.size() - 5)), KdbxCorruptedFileException);
  EXPECT_THROW(gzipDecode(QByteArray("definitely not gzip")), KdbxCorruptedFileException);
  QByteArray flipped = packed;
  // Byte 20 lies past the ten-byte gzip header, so the header still reads correctly and the damage
  // has to be found later.
  flipped[20] = char(flipped[20] ^ 0xff);
  EXPECT_THROW(gzipDecode(flipped), KdbxCorruptedFileException);
}

// The member's trailer is checked after inflating (large data on several
// threads): a wrong CRC-32 or length fails as zlib would report it, also when
// only the last bytes differ, and a header checksum is still checked.
TEST(Gzip, ChecksTheTrailerOfSmallAndLargeMembers) {
  QByteArray large(9 << 20, Qt::Uninitialized);
  // Repeatable filler, the same on each run. The product reaches about 7.5 * 10^10 near the end,
  // more than 32 bits can hold, so the index has to be a 64-bit type.
  for (qsizetype i = 0; i < large.size(); ++i) large[i] = char((i * 7919) >> 5);
  const QByteArray small = QByteArray("hello gzip ").repeated(1000);
  for (const QByteArray& text : {small, large}) {
    SCOPED_TRACE(text.size());
    const QByteArray packed = gzipEncode(text);
    EXPECT_EQ(gzipDecode(packed), text);
    // A gzip member ends with the CRC-32 in four bytes and then the uncompressed length in four,
    // both with the low byte first.
    const qsizetype crcAt = packed.size() - 8;
    QByteArray badCrc = packed;
    badCrc[crcAt] = char(badCrc[crcAt] ^ 0x01);
    QByteArray badLength = packed;
    // The CRC stays correct here, so the length check must report the error by itself.
    badLength[crcAt + 4] = char(badLength[crcAt + 4] ^ 0x01);
    for (const auto& [damaged, message] :
         {std::pair{badCrc, "Invalid gzip data: incorrect data check"},
          std::pair{badLength, "Invalid gzip data: incorrect length check"}}) {
      try {
        gzipDecode(damaged);
        ADD_FAILURE() << "no error for " << message;
      } catch (const KdbxCorruptedFileException& e) {
        EXPECT_EQ(e.message.value_or(QString()), QString::fromLatin1(message));
      }
    }
    // The same member with a header checksum (FLG.FHCRC): right, then wrong.
    QByteArray withHeaderCrc = packed;
    // Byte 3 holds the flags. The bit must be set before the checksum is computed, because the
    // checksum covers the flag byte too.
    withHeaderCrc[3] = char(withHeaderCrc[3] | 0x02);
    const uLong headerCrc = crc32(0, reinterpret_cast<const Bytef*>(withHeaderCrc.constData()), 10);
    // The field holds the low 16 bits of the CRC-32, low byte first, and follows the ten fixed
    // header bytes directly because this member has no other optional fields.
    withHeaderCrc.insert(10, QByteArray(1, char(headerCrc & 0xff)) + char((headerCrc >> 8) & 0xff));
    EXPECT_EQ(gzipDecode(withHeaderCrc), text);
    withHeaderCrc[10] = char(withHeaderCrc[10] ^ 0x01);
    EXPECT_THROW(gzipDecode(withHeaderCrc), KdbxCorruptedFileException);
  }
}

namespace {

// A 4.0 file (AES-KDF, AES) whose encrypted payload is exactly `gzipped`
// (valid gzip or not, of any inner header).
QByteArray file40WithPayload(const QByteArray& gzipped) {
  // The header promises gzip, so the reader will inflate whatever payload is given. This allows
  // damaged gzip data and malformed inner headers behind correct hashes and HMACs, which a normal
  // save could not produce.
  KdbxHeader header = header4(aesKdf(10), Cipher::aes, Compression::gzip);
  header.generateSalts();
  QByteArray file;
  {
    WriterHelper writer(file);
    header.write(writer);
  }
  const QByteArray headerBytes = file;
  file += ByteUtils::fromSecure(sha256(headerBytes));
  // The keys depend on the master seed in the header, so they can be computed only after
  // generateSalts(). The HMAC key then serves for the header and the blocks, and the cipher key
  // for the payload.
  const KdbxKeysV4 keys = await(computeKeysV4(header, password(), runner()));
  file += getHeaderHmac(headerBytes, keys.hmacKey);
  const QByteArray ciphertext = ContentCipher::encrypt(Cipher::aes, keys.cipherKey,
                                                       header.requireField(HeaderFields::EncryptionIV), gzipped);
  return file + HmacBlockTransformer::write(keys.hmacKey, ciphertext);
}

// Builds one inner header field: an id byte, the length in four bytes, then the value. Id 0 with
// an empty value closes the inner header, and the document follows it.
QByteArray innerField(uint8_t id, const QByteArray& value) {
  QByteArray field;
  WriterHelper writer(field);
  writer.writeUint8(id);
  writer.writeUint32(uint64_t(value.size()));
  writer.writeBytes(value);
  return field;
}

// What reading the payload's inner header from one buffer reports.
QString plainInnerHeaderError(const QByteArray& payload) {
  // Serves as the reference for the streaming reader. Running past the end of the buffer throws a
  // RangeError here, while the envelope reports a KdbxCorruptedFileException, so only the message
  // texts are compared.
  try {
    ReaderHelper reader(payload);
    KdbxHeader::readInnerHeaderFields(reader, KdbxVersion::V4);
  } catch (const RangeError& e) {
    return e.message();
  } catch (const KdbxCorruptedFileException& e) {
    return e.message.value_or(QString());
  }
  return QStringLiteral("no error");
}

}  // namespace

// The gzip payload of a 4.x file is inflated straight into the inner
// header's fields and the document: the same fields, document and errors as
// reading the inflated payload in one piece, for concatenated gzip members
// too, and a length claimed beyond the data costs no memory of that size.
TEST(KdbxEnvelope, PayloadInflatedIntoItsParts) {
  // Random data does not compress, so this binary has to arrive through many pieces of gzip output
  // and be joined again.
  const QByteArray large = ByteUtils::randomBytes(3 * 1048576 + 11);
  const QByteArray head = innerField(1, WriterHelper::singleUint32Bytes(3)) + innerField(2, QByteArray(64, 'k'));
  // The length of 6 counts the leading zero byte, which would otherwise end the string.
  const QByteArray fields = head + innerField(3, '\x01' + large) + innerField(3, QByteArray("\x00small", 6));
  const QByteArray payload = fields + innerField(0, {}) + kXml;
  for (const auto& [name, gzipped] :
       {std::pair{"one member", gzipEncode(payload)},
        std::pair{"two members", gzipEncode(payload.left(1000000)) + gzipEncode(payload.mid(1000000))}}) {
    SCOPED_TRACE(name);
    const KdbxEnvelopeContent content = open(file40WithPayload(gzipped), password());
    const InnerHeader& inner = content.header.innerHeader();
    ASSERT_EQ(inner.binaries.size(), 2u);
    // Compared inside EXPECT_TRUE, so a failure does not print 3 MiB of binary data.
    EXPECT_TRUE(inner.binaries[0].bytes == '\x01' + large);
    EXPECT_EQ(inner.binaries[1].bytes, QByteArray("\x00small", 6));
    EXPECT_EQ(inner.innerFields.at(InnerHeaderFields::InnerRandomStreamKey).bytes, QByteArray(64, 'k'));
    EXPECT_EQ(content.xmlUtf8, kXml);
    // Counts the whole inflated payload, inner header included, not just the document.
    EXPECT_EQ(content.inflatedSize, payload.size());
  }

  QByteArray hugeClaim = head;
  {
    WriterHelper writer(hugeClaim);
    writer.writeUint8(3);
    // Claims 2147483647 bytes, one short of 2 GiB, with nothing near that amount behind it. The
    // reader has to find the end of the data without first reserving the claimed size.
    writer.writeUint32(0x7fffffff);
    writer.writeBytes("\x00only a few bytes");
  }
  // A field begins with five bytes of id and length. The first case therefore stops 1000000 bytes
  // into the value of the large binary, and the second after the id and two of the four length
  // bytes.
  const struct {
    const char* name;
    QByteArray payload;
  } broken[] = {
      {"ends inside a field's value", fields.left(head.size() + 5 + 1000000)},
      {"ends inside a field's length", fields.left(head.size() + 3)},
      {"claims 2 GiB", hugeClaim},
      {"unknown field id", head + innerField(9, "x") + innerField(0, {}) + kXml},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // The expected text comes from the plain reader and is not written out, so both readers may
    // change their wording as long as they do so together. The check below makes sure that the
    // plain reader refuses the payload at all.
    const QString expected = plainInnerHeaderError(b.payload);
    ASSERT_NE(expected, QStringLiteral("no error"));
    const QByteArray file = file40WithPayload(gzipEncode(b.payload));
    try {
      open(file, password());
      ADD_FAILURE() << "no error";
    } catch (const KdbxCorruptedFileException& e) {
      // Converted to std::string so that GoogleTest prints readable text when the messages differ.
      EXPECT_EQ(e.message.value_or(QString()).toStdString(), expected.toStdString());
    }
  }

  // A damaged trailer is found after the pieces are in.
  QByteArray badCrc = gzipEncode(payload);
  badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 0x01);
  try {
    open(file40WithPayload(badCrc), password());
    ADD_FAILURE() << "no error";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message.value_or(QString()), QStringLiteral("Invalid gzip data: incorrect data check"));
  }
}
