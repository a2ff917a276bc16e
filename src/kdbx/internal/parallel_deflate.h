#pragma once

// gzip compression of a byte stream on several threads.
//
// The input is cut into chunks; each chunk is compressed on its own as raw
// deflate data, primed with the 32 KiB of input before it, so matches still
// reach back across chunk boundaries. Every chunk but the last ends on a byte
// boundary with an empty stored block (a sync flush) and only the last one
// closes the deflate stream, so the chunk outputs written one after the other,
// between a gzip header and a trailer with the CRC-32 and length of the whole
// input, make one ordinary gzip member. Inflating it gives exactly the input.
//
// At most two chunks per worker are in flight: the writing side waits for the
// oldest one when that many are, so memory stays the same for any input size.
// The whole chunks of a large write are compressed where the caller's bytes
// lie, without a copy; such a write returns once they are done.
//
// Each chunk is coded as it is worth (see Options::adaptive): text with
// matches at the level given, input without matches worth finding with
// Huffman coding alone or stored, which is many times faster.
//
// Inputs of at most one chunk, and machines with a single hardware thread, are
// compressed as one plain zlib stream on the calling thread, at the level given.

#include <QByteArrayView>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kdbx/utils/byte_sink.h"

using z_stream = struct z_stream_s;

namespace kdbx {

// Compresses what it is given into one gzip member for `next`. The compressed
// bytes go to `next` in order, on the thread that calls write() and finish().
// Errors are StateError "Unable to set up gzip encoding" and "gzip encoding
// failed". Destroying the sink before finish() stops its threads; nothing is
// written to `next` after that.
class DeflateSink final : public ByteSink {
 public:
  struct Options {
    // Input bytes per chunk.
    std::size_t chunkSize = std::size_t(256) << 10;
    // Worker threads; 0 picks min(hardware threads, 4). 1 or less than two
    // hardware threads keep to the single stream.
    int threads = 0;
    // Each chunk (from 16 KiB) coded as it is worth: with matches at the
    // level given, with Huffman coding alone where matches gain nothing
    // (the Base64 of random bytes), or stored where nothing gains anything
    // (random or already compressed bytes). Off: every chunk at the level.
    bool adaptive = true;
  };

  DeflateSink(ByteSink& next, int level);
  DeflateSink(ByteSink& next, int level, Options options);
  ~DeflateSink() override;
  DeflateSink(const DeflateSink&) = delete;
  DeflateSink& operator=(const DeflateSink&) = delete;

  void write(QByteArrayView data) override;
  void finish() override;

 private:
  struct Chunk;
  enum class Mode { undecided, single, parallel };

  void writeChunks(const unsigned char* bytes, std::size_t size, bool& borrowed);
  void beginParallel();
  void submit(bool last);
  void writeFinished(std::size_t keepAtMost);
  void workerLoop(z_stream* stream);
  void stopWorkers();
  void runSingle(const unsigned char* data, std::size_t size, int flush);
  std::unique_ptr<Chunk> takeChunk();

  ByteSink& _next;
  const int _level;
  const Options _options;
  Mode _mode = Mode::undecided;
  bool _finished = false;

  // The single stream (gzip wrapper of zlib's own).
  std::unique_ptr<z_stream> _single;
  std::vector<unsigned char> _singleOut;

  // The chunk being filled and, in parallel mode, the chunks handed to the
  // workers, oldest first. Only the calling thread touches these containers;
  // a chunk's contents belong to a worker from submit() until its state says
  // it is finished (read under _mutex).
  std::unique_ptr<Chunk> _filling;
  std::deque<std::unique_ptr<Chunk>> _inFlight;
  std::vector<std::unique_ptr<Chunk>> _spare;
  std::size_t _maxInFlight = 0;
  // Room for the worst-case output of a full chunk; given to each chunk on
  // this thread, so the workers allocate nothing (a thread's first allocation
  // would set up a whole heap of its own).
  std::size_t _outputBound = 0;
  // The last 32 KiB of input handed out so far: the next chunk's dictionary.
  std::vector<unsigned char> _window;
  uint32_t _crc = 0;
  uint64_t _total = 0;

  std::mutex _mutex;
  std::condition_variable _workAvailable;
  std::condition_variable _chunkFinished;
  std::deque<Chunk*> _queue;  // under _mutex
  bool _stopping = false;     // under _mutex
  std::vector<std::unique_ptr<z_stream>> _workerStreams;
  std::vector<std::thread> _workers;
};

}  // namespace kdbx
