// gzip compression on several threads: whatever the input and however it is
// cut into pieces, the output is one gzip member that plain zlib and our own
// decoder inflate to exactly the input, with the right CRC-32 and length.

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>

#include <QByteArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>

#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/internal/parallel_deflate.h"
#include "kdbx/kdbx_exceptions.h"

namespace kdbx {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct RecordingSink final : ByteSink {
  void write(QByteArrayView data) override {
    if (finished) ADD_FAILURE() << "write after finish";
    out.append(data);
  }
  void finish() override { finished = true; }
  QByteArray out;
  bool finished = false;
};

QByteArray randomBytes(qsizetype size, quint32 seed) {
  QRandomGenerator random(seed);
  QByteArray bytes(size, Qt::Uninitialized);
  for (char& c : bytes) c = char(random.bounded(256));
  return bytes;
}

// Entries of a database as the XML writer streams them.
QByteArray xmlLike(qsizetype size) {
  QRandomGenerator random(7);
  QByteArray xml("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Root><Group>\n");
  for (int i = 0; xml.size() < size; ++i) {
    xml += "<Entry><UUID>" + randomBytes(16, quint32(i)).toBase64() + "</UUID><Times><CreationTime>" +
           QByteArray::number(random.bounded(1000000000)) +
           "</CreationTime></Times><String><Key>Title</Key><Value>Entry " + QByteArray::number(i) +
           "</Value></String><String><Key>Password</Key><Value Protected=\"True\">" +
           randomBytes(12, quint32(i) + 99).toBase64() + "</Value></String></Entry>\n";
  }
  xml.truncate(size);
  return xml;
}

// Inflates one gzip member that must end exactly where `data` does.
QByteArray zlibInflate(const QByteArray& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  QByteArray out;
  QByteArray buffer(256 * 1024, Qt::Uninitialized);
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = uInt(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (stream.msg ? stream.msg : "");
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&stream);
  return out;
}

uint32_t le32(const QByteArray& data, qsizetype at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(data.at(at + i));
  return value;
}

// Compresses `input` written in pieces of the given sizes, in turn.
QByteArray compress(const QByteArray& input, DeflateSink::Options options, std::vector<qsizetype> pieces) {
  RecordingSink next;
  {
    DeflateSink sink(next, 6, options);
    qsizetype at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
      const qsizetype n = std::min(pieces[i % pieces.size()], input.size() - at);
      sink.write(QByteArrayView(input).sliced(at, n));
      at += n;
    }
    sink.finish();
  }
  EXPECT_TRUE(next.finished);
  return next.out;
}

struct Case {
  const char* name;
  std::function<QByteArray()> input;
  // Chunk data the compressor primes with what came before: repetitive
  // input must still shrink to this fraction.
  double maxRatio;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ParallelDeflate : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelDeflate, InflatesToTheInputWithRightTrailer) {
  const Case& c = GetParam();
  const QByteArray input = c.input();
  const QByteArray single = gzipEncode(input);  // one plain zlib stream, same level
  for (const DeflateSink::Options options :
       {DeflateSink::Options{kChunk, 3}, DeflateSink::Options{1000, 4}, DeflateSink::Options{kChunk, 1},
        DeflateSink::Options{}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << options.chunkSize << ", threads " << options.threads);
    const QByteArray packed = compress(input, options, {1, 7, 4093, 65537, 300000});
    ASSERT_GE(packed.size(), 18);
    EXPECT_EQ(packed.left(3), QByteArray("\x1f\x8b\x08"));
    EXPECT_EQ(zlibInflate(packed), input);
    EXPECT_EQ(gzipDecode(packed), input);
    EXPECT_EQ(le32(packed, packed.size() - 8),
              uint32_t(crc32(0, reinterpret_cast<const Bytef*>(input.constData()), uInt(input.size()))));
    EXPECT_EQ(le32(packed, packed.size() - 4), uint32_t(input.size()));
    if (options.chunkSize < kChunk) continue;  // tiny chunks: only the content counts
    // Cutting the input costs little against one stream.
    EXPECT_LE(packed.size(), single.size() + single.size() / 50 + 64);
    if (c.maxRatio > 0) {
      EXPECT_LT(double(packed.size()), double(input.size()) * c.maxRatio);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParallelDeflate,
    ::testing::Values(
        Case{"empty", [] { return QByteArray(); }, 0},
        Case{"one_byte", [] { return QByteArray("x"); }, 0},
        Case{"one_chunk", [] { return xmlLike(qsizetype(kChunk)); }, 0},
        Case{"chunk_and_one", [] { return xmlLike(qsizetype(kChunk) + 1); }, 0},
        // A 20 KiB random block over and over: only references to earlier
        // chunks (and, with small chunks, to several chunks back) shrink it.
        Case{"repeats_across_chunks", [] { return randomBytes(20000, 1).repeated(150); }, 0.02},
        Case{"incompressible", [] { return randomBytes(3 * qsizetype(kChunk) + 12345, 2); }, 0},
        Case{"xml_text", [] { return xmlLike(3 * 1024 * 1024 + 17); }, 0.6}),
    [](const auto& info) { return std::string(info.param.name); });

// One plain zlib stream of the whole input at level 6.
QByteArray zlibLevel6(const QByteArray& input) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  QByteArray out(qsizetype(deflateBound(&stream, uLong(input.size()))), Qt::Uninitialized);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = uInt(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.truncate(qsizetype(stream.total_out));
  deflateEnd(&stream);
  return out;
}

// Chunks are coded as they are worth (matches, Huffman coding alone, or
// stored): whatever the mix, the output is no larger than what zlib makes of
// the whole at level 6, give or take 2% and the few bytes each cut costs.
TEST(ParallelDeflateCoding, EveryKindOfChunkShrinksAsFarAsLevel6) {
  const QByteArray random = randomBytes(1 << 20, 5);
  const struct {
    const char* name;
    QByteArray input;
  } cases[] = {
      {"random", randomBytes(3 << 20, 4)},
      {"base64_of_random", randomBytes(3 << 20, 6).toBase64()},
      {"xml", xmlLike(3 << 20)},
      {"random_repeated_within_the_window", randomBytes(20000, 8).repeated(200)},
      {"xml_random_base64_xml", xmlLike(1 << 20) + random + random.toBase64() + xmlLike(1 << 20)},
      {"zeros", QByteArray(3 << 20, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray packed = compress(c.input, DeflateSink::Options{}, {1 << 20});
    EXPECT_EQ(gzipDecode(packed), c.input);
    const QByteArray reference = zlibLevel6(c.input);
    const qsizetype cuts = c.input.size() / qsizetype(DeflateSink::Options{}.chunkSize) + 1;
    EXPECT_LE(packed.size(), reference.size() + reference.size() / 50 + 32 * cuts)
        << packed.size() << " against " << reference.size();
  }
}

// What comes out with the default chunk size, through the library's own
// encoder, for inputs larger than a chunk.
TEST(ParallelDeflateDefaults, LargeInputThroughGzipEncode) {
  const QByteArray input = xmlLike(5 * 1024 * 1024 + 3);
  const QByteArray packed = gzipEncode(input);
  EXPECT_EQ(zlibInflate(packed), input);
  EXPECT_EQ(gzipDecode(packed), input);
}

TEST(ParallelDeflateErrors, BadLevelIsASetupError) {
  RecordingSink next;
  try {
    DeflateSink sink(next, 42);
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Unable to set up gzip encoding"));
  }
}

// The next stage failing while chunks are being compressed: the error reaches
// the caller, and the sink stops its threads when it goes.
TEST(ParallelDeflateErrors, NextStageFailureWhileChunksAreInFlight) {
  struct DiskFull {};
  struct FailingSink final : ByteSink {
    void write(QByteArrayView) override {
      if (++writes == 3) throw DiskFull{};
    }
    int writes = 0;
  };
  const QByteArray input = randomBytes(64 * qsizetype(kChunk), 3);
  FailingSink next;
  EXPECT_THROW(
      {
        DeflateSink sink(next, 6, {kChunk, 4});
        for (qsizetype at = 0; at < input.size(); at += 65536) sink.write(QByteArrayView(input).sliced(at, 65536));
        sink.finish();
      },
      DiskFull);
  EXPECT_EQ(next.writes, 3);
}

// The same in one large write, whose chunks are compressed where the
// caller's bytes lie: the error leaves the write only once no worker reads
// them any more, so the caller may unmap them at once (a worker still at
// them would crash the test).
TEST(ParallelDeflateErrors, NextStageFailureInOneLargeWrite) {
  struct DiskFull {};
  // Takes the gzip header, then fails on the first chunk's output, while the
  // later chunks are still being compressed.
  struct FailingSink final : ByteSink {
    void write(QByteArrayView) override {
      if (++writes > 1) throw DiskFull{};
    }
    int writes = 0;
  };
  // Chunks larger than zlib's window, which it reads as it goes.
  constexpr std::size_t kLargeChunk = std::size_t(1) << 20;
  const QByteArray text = xmlLike(16 * qsizetype(kLargeChunk));
  const std::size_t size = std::size_t(text.size());
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, text.constData(), size);
  FailingSink next;
  EXPECT_THROW(
      {
        DeflateSink sink(next, 9, {kLargeChunk, 4});
        try {
          sink.write(QByteArrayView(static_cast<const char*>(mapped), text.size()));
        } catch (...) {
          munmap(mapped, size);
          mapped = nullptr;
          throw;
        }
      },
      DiskFull);
  EXPECT_EQ(next.writes, 2);
  EXPECT_EQ(mapped, nullptr);
}

// A caller that gives up half way (its own error) destroys the sink with
// chunks still queued: nothing more reaches the next stage.
TEST(ParallelDeflateErrors, AbandonedSinkWritesNothingMore) {
  const QByteArray input = xmlLike(6 * qsizetype(kChunk));
  RecordingSink next;
  qsizetype written = 0;
  {
    DeflateSink sink(next, 6, {kChunk, 4});
    sink.write(input);
    written = next.out.size();
  }
  EXPECT_EQ(next.out.size(), written);
  EXPECT_FALSE(next.finished);
}

}  // namespace
}  // namespace kdbx
