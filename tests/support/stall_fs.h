#pragma once

// A file system of the test's own, mounted with FUSE inside the test
// process: every file and folder below the mount point is one of a backing
// folder, passed through. Two switches make it behave as the disks users
// meet:
// - stall(): from now on every call into it (stat, open, read, write,
//   rename, ...) waits, as on a network mount whose server stopped
//   answering, until resume() (or the mount's end) lets them all go on.
// - refuseModes(error): chmod answers that error (ENOSYS as FAT through
//   fusefat, EPERM, EOPNOTSUPP), and a new file gets mode 0644 whatever
//   its maker asked for, as a disk that keeps no modes shows them.
// Mounting needs root and /dev/fuse; mounted() says whether it worked and
// error() why not. The mount ends with the object (the stall released
// first).

#include <memory>

#include <QString>
#include <QtGlobal>

namespace zentrel::test {

class StallFs {
 public:
  StallFs();
  ~StallFs();
  StallFs(const StallFs&) = delete;
  StallFs& operator=(const StallFs&) = delete;

  bool mounted() const;
  QString error() const;
  // Where the file system is seen, and the folder that holds its files.
  QString mountPoint() const;
  QString backing() const;

  // At most `maxMs`: then the calls go on by themselves and overstayed()
  // tells (a test that cannot resume, its own thread being stuck, fails
  // instead of hanging).
  void stall(int maxMs = 30000);
  // The same, once a read reaches `offset` of a file (the reads before it
  // answer): a disk that stops answering in the middle of a file. May be
  // set while stalled, for after resume().
  void stallReadsFrom(qint64 offset, int maxMs = 30000);
  // The same, once a file is created (the calls before it answer).
  void stallCreates(int maxMs = 30000);
  bool overstayed() const;
  void resume();
  // How many calls wait in stall() now.
  int waiting() const;
  // Waits (up to `ms`) until at least one call waits.
  bool waitForStalledCall(int ms) const;

  // 0 lets chmod through again.
  void refuseModes(int error);

  struct State;

 private:
  std::unique_ptr<State> _state;
};

// Lets the disk answer again before anything else ends (the harness's own
// ends may touch the file), also when a check fails half-way.
struct ResumeAtEnd {
  StallFs& fs;
  ~ResumeAtEnd() { fs.resume(); }
};

}  // namespace zentrel::test
