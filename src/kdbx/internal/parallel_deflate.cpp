#include "kdbx/internal/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "kdbx/internal/crc32.h"
#include "kdbx/internal/hardware_threads.h"
#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

namespace {

// What deflate can refer back to: the dictionary each chunk starts with.
constexpr std::size_t kWindow = std::size_t(1) << 15;
// avail_in and avail_out are 32 bits wide.
constexpr std::size_t kMaxPiece = std::size_t(1) << 30;
constexpr int kMaxAutoThreads = 4;

[[noreturn]] void encodingFailed() { throw StateError(QStringLiteral("gzip encoding failed")); }
[[noreturn]] void setupFailed() { throw StateError(QStringLiteral("Unable to set up gzip encoding")); }

// How a chunk is coded. Text (the XML of a database) shrinks by matches;
// the Base64 of random or already compressed bytes (a KDBX 3.1 attachment)
// has none worth finding, yet Huffman coding alone gains a quarter on it; the
// bytes of a compressed file or of random data gain nothing at all. Looking
// for matches where there are none costs as much as finding them: at level
// 6, deflate runs about four times slower on such input than Huffman coding
// alone, and a hundred times slower than storing it.
enum class ChunkCoding { matches, huffmanOnly, stored };

// Below this a chunk is coded with matches: the choice costs more than it saves.
constexpr std::size_t kChooseFrom = std::size_t(16) << 10;
constexpr std::size_t kProbe = std::size_t(4) << 10;

// The order-0 entropy of the bytes, in bits per byte: what Huffman coding
// alone comes close to.
double entropyBits(const unsigned char* data, std::size_t size) {
  // Four counters per byte value, so that runs of one value do not wait for
  // each other's increments.
  uint32_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][data[i]];
  double bits = 0;
  for (int v = 0; v < 256; ++v) {
    const uint32_t n = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    if (n == 0) continue;
    const double p = double(n) / double(size);
    bits -= p * std::log2(p);
  }
  return bits;
}

// The share of data[from, from + kProbe) that repeats what came up to 32 KiB
// before it (matches reach that far), in runs of at least 8 bytes: about
// what matches can gain over Huffman coding alone. Every 8th position is
// indexed by its next 4 bytes, which finds every repeat of 16 bytes or more
// for a few microseconds a sample.
double repeatedShare(const unsigned char* data, std::size_t from) {
  constexpr int kBits = 12;
  constexpr std::size_t kMinRun = 8;
  constexpr uint16_t kNone = 0xffff;
  const std::size_t base = from > kWindow ? from - kWindow : 0;
  const std::size_t end = from + kProbe;
  uint16_t last[std::size_t(1) << kBits];
  std::fill(std::begin(last), std::end(last), kNone);
  const auto slot = [&](std::size_t p) {
    uint32_t v;
    std::memcpy(&v, data + p, 4);
    return (v * 2654435761u) >> (32 - kBits);
  };
  for (std::size_t p = base; p + kMinRun <= from; p += 8) last[slot(p)] = uint16_t(p - base);
  std::size_t repeated = 0;
  for (std::size_t i = from; i + kMinRun <= end;) {
    const uint16_t candidate = last[slot(i)];
    std::size_t run = 0;
    if (candidate != kNone) {
      const unsigned char* earlier = data + base + candidate;
      while (i + run < end && earlier[run] == data[i + run]) ++run;
    }
    if (i % 8 == 0) last[slot(i)] = uint16_t(i - base);
    if (run >= kMinRun) {
      repeated += run;
      // The run's own positions are indexed too, for repeats inside the sample.
      for (std::size_t p = (i + 7) / 8 * 8; p < i + run && p + kMinRun <= end; p += 8) last[slot(p)] = uint16_t(p - base);
      i += run;
    } else {
      ++i;
    }
  }
  return double(repeated) / double(kProbe);
}

// Matches where a sample repeats earlier bytes for a tenth of its length or
// more; otherwise Huffman coding, or storing where the bytes are as good as
// random (Huffman coding would gain less than 2.5%). Two samples, in the
// middle and at the end, so that a chunk where text meets Base64 still finds
// the matches of its text.
ChunkCoding chooseCoding(const unsigned char* data, std::size_t size) {
  if (size < kChooseFrom) return ChunkCoding::matches;
  for (const std::size_t from : {size / 2 - kProbe / 2, size - kProbe}) {
    if (repeatedShare(data, from) >= 0.1) return ChunkCoding::matches;
  }
  return entropyBits(data, size) >= 7.8 ? ChunkCoding::stored : ChunkCoding::huffmanOnly;
}

}  // namespace

struct DeflateSink::Chunk {
  enum class State { pending, done, failed };

  // Compresses `input` as raw deflate data after `dictionary`, into `output`:
  // at `level`, or (`adaptive`) in the coding the input is worth.
  bool compress(z_stream* stream, int level, bool adaptive) {
    const ChunkCoding coding =
        adaptive && level > 0 ? chooseCoding(bytes(), length()) : ChunkCoding::matches;
    if (deflateReset(stream) != Z_OK) return false;
    const int chunkLevel = coding == ChunkCoding::stored ? 0 : level;
    const int strategy = coding == ChunkCoding::huffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    if (deflateParams(stream, chunkLevel, strategy) != Z_OK) return false;
    // Only matches reach back into what came before.
    if (coding == ChunkCoding::matches && !dictionary.empty() &&
        deflateSetDictionary(stream, dictionary.data(), uInt(dictionary.size())) != Z_OK)
      return false;
    reserveOutput(outputBound(stream, length()));
    stream->next_in = const_cast<unsigned char*>(bytes());
    stream->avail_in = uInt(length());
    std::size_t produced = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      stream->next_out = output.get() + produced;
      stream->avail_out = uInt(outputCapacity - produced);
      const int rc = deflate(stream, flush);
      produced = outputCapacity - stream->avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (last ? rc == Z_STREAM_END : stream->avail_out != 0) break;
      if (rc == Z_BUF_ERROR && stream->avail_out != 0) return false;
      reserveOutput(outputCapacity * 2, produced);
    }
    outputSize = produced;
    crc = crc32Update(0, bytes(), length());
    return true;
  }

  // The worst case, with room for the sync flush's empty stored block.
  static std::size_t outputBound(z_stream* stream, std::size_t size) {
    return std::size_t(deflateBound(stream, uLong(size))) + 16;
  }

  void reserveOutput(std::size_t capacity, std::size_t keep = 0) {
    if (capacity <= outputCapacity) return;
    auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    if (keep > 0) std::memcpy(grown.get(), output.get(), keep);
    output = std::move(grown);
    outputCapacity = capacity;
  }

  // The chunk's input: its own copy, or (`borrowed`) the caller's bytes,
  // which stay where they are until the chunk is written out.
  const unsigned char* bytes() const { return borrowed ? borrowed : input.data(); }
  std::size_t length() const { return borrowed ? borrowedLength : input.size(); }

  std::vector<unsigned char> input;
  const unsigned char* borrowed = nullptr;
  std::size_t borrowedLength = 0;
  std::vector<unsigned char> dictionary;
  bool last = false;
  std::unique_ptr<unsigned char[]> output;
  std::size_t outputCapacity = 0;
  std::size_t outputSize = 0;
  uint32_t crc = 0;
  State state = State::pending;  // under _mutex once handed out
};

DeflateSink::DeflateSink(ByteSink& next, int level) : DeflateSink(next, level, Options{}) {}

DeflateSink::DeflateSink(ByteSink& next, int level, Options options)
    : _next(next), _level(level), _options(options) {
  if (_options.chunkSize == 0 || _options.chunkSize > kMaxPiece) setupFailed();
  _single = std::make_unique<z_stream>();
  if (deflateInit2(_single.get(), level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    _single.reset();
    setupFailed();
  }
  _singleOut.resize(64 * 1024);
}

DeflateSink::~DeflateSink() {
  stopWorkers();
  if (_single) deflateEnd(_single.get());
}

void DeflateSink::write(QByteArrayView data) {
  if (_finished) encodingFailed();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  auto size = std::size_t(data.size());
  bool borrowed = false;
  try {
    writeChunks(bytes, size, borrowed);
    // Chunks of the caller's bytes are done with before it gets them back.
    if (borrowed) writeFinished(0);
  } catch (...) {
    if (borrowed) stopWorkers();
    throw;
  }
}

void DeflateSink::writeChunks(const unsigned char* bytes, std::size_t size, bool& borrowed) {
  while (size > 0) {
    if (_mode == Mode::single) {
      runSingle(bytes, size, Z_NO_FLUSH);
      return;
    }
    if (!_filling) _filling = takeChunk();
    if (_filling->length() == _options.chunkSize) {
      // More input follows a full chunk: the input is worth the threads.
      if (_mode == Mode::undecided) beginParallel();
      if (_mode == Mode::single) {
        runSingle(_filling->input.data(), _filling->input.size(), Z_NO_FLUSH);
        _filling.reset();
        continue;
      }
      submit(false);
      _filling = takeChunk();
    }
    // A whole chunk of the caller's bytes with more behind it is compressed
    // where it lies (the write waits for it below).
    if (_mode == Mode::parallel && _filling->length() == 0 && size > _options.chunkSize) {
      _filling->borrowed = bytes;
      _filling->borrowedLength = _options.chunkSize;
      bytes += _options.chunkSize;
      size -= _options.chunkSize;
      borrowed = true;
      continue;
    }
    const std::size_t n = std::min(size, _options.chunkSize - _filling->input.size());
    _filling->input.insert(_filling->input.end(), bytes, bytes + n);
    bytes += n;
    size -= n;
  }
}

void DeflateSink::finish() {
  if (_finished) encodingFailed();
  _finished = true;
  if (_mode == Mode::parallel) {
    if (!_filling) _filling = takeChunk();  // an empty last chunk still closes the stream
    submit(true);
    writeFinished(0);
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(_crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(_total >> (8 * i));
    }
    _next.write(QByteArrayView(reinterpret_cast<const char*>(trailer), 8));
    stopWorkers();
    _spare.clear();
    _window = {};
  } else {
    if (_filling) {
      runSingle(_filling->input.data(), _filling->input.size(), Z_FINISH);
      _filling.reset();
    } else {
      runSingle(nullptr, 0, Z_FINISH);
    }
    deflateEnd(_single.get());
    _single.reset();
  }
  _next.finish();
}

void DeflateSink::runSingle(const unsigned char* data, std::size_t size, int flush) {
  do {
    const std::size_t piece = std::min(size, kMaxPiece);
    _single->next_in = const_cast<Bytef*>(data);
    _single->avail_in = uInt(piece);
    data += piece;
    size -= piece;
    const int pieceFlush = size == 0 ? flush : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      _single->next_out = _singleOut.data();
      _single->avail_out = uInt(_singleOut.size());
      rc = deflate(_single.get(), pieceFlush);
      if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && pieceFlush == Z_FINISH)) encodingFailed();
      const std::size_t produced = _singleOut.size() - _single->avail_out;
      if (produced > 0)
        _next.write(QByteArrayView(reinterpret_cast<const char*>(_singleOut.data()), qsizetype(produced)));
    } while (pieceFlush == Z_FINISH ? rc != Z_STREAM_END : _single->avail_out == 0);
  } while (size > 0);
}

void DeflateSink::beginParallel() {
  const unsigned hardware = hardwareThreads();
  int threads = _options.threads;
  if (threads == 0) threads = hardware < 2 ? 1 : std::min<int>(int(hardware), kMaxAutoThreads);
  if (threads < 2) {
    _mode = Mode::single;
    return;
  }
  for (int i = 0; i < threads; ++i) {
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), _level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      stopWorkers();
      setupFailed();
    }
    _workerStreams.push_back(std::move(stream));
  }
  _outputBound = Chunk::outputBound(_workerStreams.front().get(), _options.chunkSize);
  for (const auto& stream : _workerStreams) {
    try {
      _workers.emplace_back(&DeflateSink::workerLoop, this, stream.get());
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (_workers.empty()) {
    stopWorkers();
    _mode = Mode::single;
    return;
  }
  // The single stream has seen no input yet; the member is ours to frame.
  deflateEnd(_single.get());
  _single.reset();
  _mode = Mode::parallel;
  _maxInFlight = 2 * _workers.size();
  // gzip header: deflate, no name or other fields, no time, the usual extra
  // flags for the level, and Unix as the system, as zlib writes it here.
  const unsigned char flags = _level == 9 ? 2 : (_level == 0 || _level == 1 ? 4 : 0);
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, flags, 3};
  _next.write(QByteArrayView(reinterpret_cast<const char*>(header), 10));
}

std::unique_ptr<DeflateSink::Chunk> DeflateSink::takeChunk() {
  if (!_spare.empty()) {
    std::unique_ptr<Chunk> chunk = std::move(_spare.back());
    _spare.pop_back();
    return chunk;
  }
  auto chunk = std::make_unique<Chunk>();
  chunk->input.reserve(_options.chunkSize);
  return chunk;
}

void DeflateSink::submit(bool last) {
  // Make room first: at most _maxInFlight chunks are ever handed out.
  writeFinished(_maxInFlight - 1);
  Chunk& chunk = *_filling;
  chunk.reserveOutput(_outputBound);
  chunk.last = last;
  chunk.dictionary = _window;
  const unsigned char* const input = chunk.bytes();
  const std::size_t length = chunk.length();
  if (length >= kWindow) {
    _window.assign(input + length - kWindow, input + length);
  } else {
    _window.insert(_window.end(), input, input + length);
    if (_window.size() > kWindow) _window.erase(_window.begin(), _window.end() - std::ptrdiff_t(kWindow));
  }
  _total += length;
  {
    const std::lock_guard lock(_mutex);
    chunk.state = Chunk::State::pending;
    _queue.push_back(&chunk);
  }
  _workAvailable.notify_one();
  _inFlight.push_back(std::move(_filling));
}

void DeflateSink::writeFinished(std::size_t keepAtMost) {
  while (!_inFlight.empty()) {
    Chunk& chunk = *_inFlight.front();
    Chunk::State state;
    {
      std::unique_lock lock(_mutex);
      if (_inFlight.size() > keepAtMost)
        _chunkFinished.wait(lock, [&] { return chunk.state != Chunk::State::pending; });
      state = chunk.state;
    }
    if (state == Chunk::State::pending) return;
    if (state == Chunk::State::failed) encodingFailed();
    _crc = uint32_t(crc32_combine(_crc, chunk.crc, z_off_t(chunk.length())));
    _next.write(QByteArrayView(reinterpret_cast<const char*>(chunk.output.get()), qsizetype(chunk.outputSize)));
    chunk.input.clear();
    chunk.borrowed = nullptr;
    chunk.borrowedLength = 0;
    _spare.push_back(std::move(_inFlight.front()));
    _inFlight.pop_front();
  }
}

void DeflateSink::workerLoop(z_stream* stream) {
  for (;;) {
    Chunk* chunk = nullptr;
    {
      std::unique_lock lock(_mutex);
      _workAvailable.wait(lock, [&] { return _stopping || !_queue.empty(); });
      if (_stopping) return;
      chunk = _queue.front();
      _queue.pop_front();
    }
    bool ok = false;
    try {
      ok = chunk->compress(stream, _level, _options.adaptive);
    } catch (...) {
      ok = false;  // out of memory for the output
    }
    {
      const std::lock_guard lock(_mutex);
      chunk->state = ok ? Chunk::State::done : Chunk::State::failed;
    }
    _chunkFinished.notify_one();
  }
}

void DeflateSink::stopWorkers() {
  {
    const std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _workAvailable.notify_all();
  for (std::thread& worker : _workers) worker.join();
  _workers.clear();
  for (const auto& stream : _workerStreams) deflateEnd(stream.get());
  _workerStreams.clear();
  const std::lock_guard lock(_mutex);
  _queue.clear();
}

}  // namespace kdbx
