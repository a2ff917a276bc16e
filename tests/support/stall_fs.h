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
// - stallOneCall(which): the first call that `which` picks waits alone,
//   the others answer (one request stuck on a network mount): a save's
//   rename, the write or fsync of one file, its last stat.
// Mounting needs root and /dev/fuse; mounted() says whether it worked and
// error() why not. The mount ends with the object (the stall released
// first). Calls are answered by several threads, so that one that waits
// holds up no other.

#include <functional>
#include <memory>
#include <string>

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

  // The kinds of call into the file system.
  enum class Call { getattr, readdir, open, create, read, write, flush, fsync, truncate, rename, link, unlink,
                    mkdir, rmdir, chmod, chown, utimens, statfs, access, xattr };
  // One call as the file system sees it: its kind, its path below the mount
  // point ("/db.kdbx"), for rename and link the path it goes `to`.
  struct CallInfo {
    Call call;
    std::string path;
    std::string to;
    // The name of the path's last part ("db.kdbx").
    std::string name() const { return path.substr(path.find_last_of('/') + 1); }
  };
  // From now on, the first call that `which` picks (it is shown every call,
  // in the order they come, and may keep a count of its own) waits alone
  // until resume() or `maxMs`; every other call answers. `which` runs on the
  // file system's threads, one call at a time.
  void stallOneCall(std::function<bool(const CallInfo&)> which, int maxMs = 30000);
  // Whether the call stallOneCall picked has come (and waits, or waited).
  bool oneCallCame() const;
  bool overstayed() const;
  void resume();
  // How many calls wait in stall() (or stallOneCall) now.
  int waiting() const;
  // Waits (up to `ms`) until at least one call waits.
  bool waitForStalledCall(int ms) const;

  // 0 lets chmod through again.
  void refuseModes(int error);
  // chown answers that error (EPERM, as a share whose server decides who
  // owns its files): a new copy cannot take another user's file's owner.
  // 0 lets chown through again.
  void refuseOwners(int error);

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
