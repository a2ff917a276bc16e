// Serves a temporary backing folder through a FUSE mount whose answers a test can hold back or
// refuse. A file operation on the mount arrives on a library thread, waits in State::gate if a
// stall applies, then runs the matching system call on the backing folder and returns its result
// or a negative errno. The test's thread steers this through the StallFs methods, which change the
// shared State under its mutex; the refusal codes are atomics instead. The constructor mounts
// before it starts the answering threads, and the destructor releases held calls before it
// unmounts.
#define FUSE_USE_VERSION 31

#include "stall_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace zentrel::test {

// Shared by the test's threads and the library's. The mutex guards the stall fields, while the
// paths, the error and the mount's handles are set up by the constructor.
struct StallFs::State {
  // Removes the folder when the State is destroyed, which comes after the destructor's body has
  // unmounted.
  QTemporaryDir top;
  std::string backing;
  std::string mountPoint;
  QString error;
  struct fuse* fuse = nullptr;
  std::thread loop;
  bool mounted = false;
  int connection = -1;  // the number of the connection in /sys/fs/fuse/connections

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stalled = false;
  bool ending = false;
  // A read reaching this offset stalls every call from then on; -1: none.
  int64_t stallReadsFrom = -1;
  // Likewise the creation of a file.
  bool stallCreates = false;
  // The limit for a stall that a read or a creation sets off, counted from that moment. Both
  // triggers share it, so the value armed last counts.
  int stallMaxMs = 30000;
  // Calls held in gate right now, whether by a general stall or as the one picked call.
  int waiting = 0;
  // An errno value to answer mode changes with; 0 lets them through. Atomic because the operations
  // read it after gate has released the mutex.
  std::atomic<int> refuseModes{0};
  std::atomic<int> refuseOwners{0};
  // The one call to stall (stallOneCall): picked by `oneCall`; `holdingOne`
  // while it waits.
  std::function<bool(const StallFs::CallInfo&)> oneCall;
  int oneCallMaxMs = 30000;
  bool oneCallCame = false;
  bool holdingOne = false;

  // Every call passes here first.
  std::chrono::steady_clock::time_point stalledUntil;
  // Set once a hold runs into its time limit, and not reset afterwards.
  bool overstayed = false;

  // Holds the calling library thread while a stall applies. `readEnd` is the offset just past the
  // bytes asked for, or -1 for calls that are no read.
  void gate(StallFs::Call call, const char* path, const char* to = nullptr, int64_t readEnd = -1,
            bool creating = false) {
    std::unique_lock lock(mutex);
    // The picker runs with the mutex held, so it must not call StallFs methods that lock it again.
    if (oneCall && !ending && oneCall(StallFs::CallInfo{call, path ? path : "", to ? to : ""})) {
      // Dropped at the first match, so later calls of the same kind pass while this one waits.
      oneCall = nullptr;
      oneCallCame = true;
      holdingOne = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(oneCallMaxMs);
      ++waiting;
      // Wakes waitForStalledCall, which waits on the same condition for `waiting` to rise.
      changed.notify_all();
      if (!changed.wait_until(lock, until, [this]() { return !holdingOne || ending; })) {
        holdingOne = false;
        overstayed = true;
      }
      --waiting;
      changed.notify_all();
      // The picked call goes straight on from here: it neither waits for a general stall nor sets
      // one off.
      return;
    }
    // With stallReadsFrom at 4096, a read of 4096 bytes at offset 0 ends at 4096 and passes; one
    // more byte, or a read starting at 4096, sets off the stall. The size asked for counts, not
    // the length of the file.
    if (!stalled && !ending && ((stallReadsFrom >= 0 && readEnd > stallReadsFrom) || (stallCreates && creating))) {
      // Both triggers are disarmed together, so after resume() the calls flow again instead of
      // stalling at the next read or creation.
      stallReadsFrom = -1;
      stallCreates = false;
      stalled = true;
      stalledUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMaxMs);
    }
    if (!stalled) return;
    ++waiting;
    changed.notify_all();
    // The deadline belongs to the stall, not to the call: with a limit of 500 ms, a call arriving
    // after 400 ms waits at most 100 ms. A first call arriving after the deadline ends the stall
    // at once and counts as overstayed.
    if (!changed.wait_until(lock, stalledUntil, [this]() { return !stalled || ending; })) {
      // Nobody let the calls go on in time: they go on now, and the test
      // learns of it (overstayed) instead of hanging.
      stalled = false;
      overstayed = true;
      changed.notify_all();
    }
    --waiting;
    changed.notify_all();
  }
  // The library's paths start with a slash and are relative to the mount, so "/a/b" becomes the
  // backing folder followed by "/a/b".
  std::string real(const char* path) const { return backing + path; }
};

namespace {

StallFs::State& state() { return *static_cast<StallFs::State*>(fuse_get_context()->private_data); }

// Must follow the failed system call directly, before anything else can change errno.
int fail() { return -errno; }

void* fsInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // No cache of names or attributes: every stat reaches the file system.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Shows the backing files' own inode numbers, so two hard links to one file report the same
  // number.
  cfg->use_ino = 1;
  // The library takes this return value as the new private data, and state() depends on it.
  return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::getattr, path);
  // `fi` is set only when the call comes with an open file; otherwise the path is used, and lstat
  // reports a link itself.
  const int r = fi ? ::fstat(int(fi->fh), st) : ::lstat(s.real(path).c_str(), st);
  return r == 0 ? 0 : fail();
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  auto& s = state();
  s.gate(StallFs::Call::readdir, path);
  DIR* dir = ::opendir(s.real(path).c_str());
  if (!dir) return fail();
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    // The directory entry's type is the file-type part of a mode shifted down by 12 bits: a
    // folder's 4 becomes 0x4000, which is S_IFDIR.
    st.st_mode = mode_t(e->d_type) << 12;
    // Offset 0 tells the library that the whole folder is listed in one call, so it does the
    // splitting into parts itself.
    if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int fsOpen(const char* path, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::open, path);
  const int fd = ::open(s.real(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return fail();
  fi->fh = uint64_t(fd);
  return 0;
}

int fsCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::create, path, nullptr, -1, true);
  // Without modes, a new file gets what the disk gives every file.
  const int fd = ::open(s.real(path).c_str(), fi->flags, s.refuseModes.load() != 0 ? mode_t(0644) : mode);
  // The mode given to open is cut by the process's umask; fchmod sets exactly 0644.
  if (fd >= 0 && s.refuseModes.load() != 0) ::fchmod(fd, 0644);
  if (fd < 0) return fail();
  fi->fh = uint64_t(fd);
  return 0;
}

int fsRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  state().gate(StallFs::Call::read, path, nullptr, int64_t(offset) + int64_t(size));
  // Reads at a given position, so threads serving the same open file do not move each other's
  // offset.
  const ssize_t n = ::pread(int(fi->fh), buf, size, offset);
  return n < 0 ? fail() : int(n);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  state().gate(StallFs::Call::write, path);
  const ssize_t n = ::pwrite(int(fi->fh), buf, size, offset);
  return n < 0 ? fail() : int(n);
}

// Comes at each close of a descriptor, possibly several times for one open, so the backing
// descriptor stays open until fsRelease.
int fsFlush(const char* path, struct fuse_file_info*) {
  state().gate(StallFs::Call::flush, path);
  return 0;
}

// Does not pass through gate, so the backing descriptor is closed even during a stall.
int fsRelease(const char*, struct fuse_file_info* fi) {
  ::close(int(fi->fh));
  return 0;
}

int fsFsync(const char* path, int, struct fuse_file_info* fi) {
  state().gate(StallFs::Call::fsync, path);
  return ::fsync(int(fi->fh)) == 0 ? 0 : fail();
}

int fsTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::truncate, path);
  const int r = fi ? ::ftruncate(int(fi->fh), size) : ::truncate(s.real(path).c_str(), size);
  return r == 0 ? 0 : fail();
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  auto& s = state();
  s.gate(StallFs::Call::rename, from, to);
  // Variants such as "do not replace" or "exchange" are refused, since plain rename would silently
  // ignore what they ask for.
  if (flags != 0) return -EINVAL;
  return ::rename(s.real(from).c_str(), s.real(to).c_str()) == 0 ? 0 : fail();
}

int fsLink(const char* from, const char* to) {
  auto& s = state();
  s.gate(StallFs::Call::link, from, to);
  return ::link(s.real(from).c_str(), s.real(to).c_str()) == 0 ? 0 : fail();
}

int fsUnlink(const char* path) {
  auto& s = state();
  s.gate(StallFs::Call::unlink, path);
  return ::unlink(s.real(path).c_str()) == 0 ? 0 : fail();
}

int fsMkdir(const char* path, mode_t mode) {
  auto& s = state();
  s.gate(StallFs::Call::mkdir, path);
  return ::mkdir(s.real(path).c_str(), mode) == 0 ? 0 : fail();
}

int fsRmdir(const char* path) {
  auto& s = state();
  s.gate(StallFs::Call::rmdir, path);
  return ::rmdir(s.real(path).c_str()) == 0 ? 0 : fail();
}

int fsChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::chmod, path);
  // Checked after gate, so a call that will be refused can be stalled first. The stored errno is
  // negated, as the library expects.
  if (const int refused = s.refuseModes.load(); refused != 0) return -refused;
  const int r = fi ? ::fchmod(int(fi->fh), mode) : ::chmod(s.real(path).c_str(), mode);
  return r == 0 ? 0 : fail();
}

int fsChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::chown, path);
  if (const int refused = s.refuseOwners.load(); refused != 0) return -refused;
  const int r = fi ? ::fchown(int(fi->fh), uid, gid) : ::lchown(s.real(path).c_str(), uid, gid);
  return r == 0 ? 0 : fail();
}

int fsUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  auto& s = state();
  s.gate(StallFs::Call::utimens, path);
  const int r = fi ? ::futimens(int(fi->fh), tv) : ::utimensat(AT_FDCWD, s.real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int fsStatfs(const char* path, struct statvfs* st) {
  auto& s = state();
  s.gate(StallFs::Call::statfs, path);
  return ::statvfs(s.real(path).c_str(), st) == 0 ? 0 : fail();
}

int fsAccess(const char* path, int mask) {
  auto& s = state();
  s.gate(StallFs::Call::access, path);
  return ::access(s.real(path).c_str(), mask) == 0 ? 0 : fail();
}

// No extended attributes, as on FAT.
int fsListxattr(const char* path, char*, size_t) {
  state().gate(StallFs::Call::xattr, path);
  return 0;
}
int fsGetxattr(const char* path, const char*, char*, size_t) {
  state().gate(StallFs::Call::xattr, path);
  // Says that this attribute is absent, whereas setting one is answered as not supported.
  return -ENODATA;
}
int fsSetxattr(const char* path, const char*, const char*, size_t, int) {
  state().gate(StallFs::Call::xattr, path);
  return -ENOTSUP;
}

struct fuse_operations operations() {
  // Zeroed first, so that operations not assigned below are null and left to the library's own
  // handling.
  struct fuse_operations ops {};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readdir = fsReaddir;
  ops.open = fsOpen;
  ops.create = fsCreate;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.truncate = fsTruncate;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.unlink = fsUnlink;
  ops.mkdir = fsMkdir;
  ops.rmdir = fsRmdir;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.utimens = fsUtimens;
  ops.statfs = fsStatfs;
  ops.access = fsAccess;
  ops.listxattr = fsListxattr;
  ops.getxattr = fsGetxattr;
  ops.setxattr = fsSetxattr;
  return ops;
}

}  // namespace

StallFs::StallFs() : _state(std::make_unique<State>()) {
  State& s = *_state;
  s.backing = QFile::encodeName(s.top.filePath(QStringLiteral("backing"))).toStdString();
  s.mountPoint = QFile::encodeName(s.top.filePath(QStringLiteral("mount"))).toStdString();
  QDir().mkpath(QString::fromStdString(s.backing));
  QDir().mkpath(QString::fromStdString(s.mountPoint));
  ::chmod(QFile::encodeName(s.top.path()).constData(), 0755);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    s.error = QStringLiteral("/dev/fuse cannot be opened: ") + QString::fromLocal8Bit(std::strerror(errno));
    return;
  }
  // Without allow_other, only the user who mounted could enter, and a test acting as another user
  // would be turned away.
  const char* argv[] = {"stall_fs", "-o", "allow_other", "-o", "fsname=stall_fs"};
  struct fuse_args args = FUSE_ARGS_INIT(5, const_cast<char**>(argv));
  const struct fuse_operations ops = operations();
  // The library copies the table, so the local `ops` may go; the State is kept by pointer and must
  // outlive the mount.
  s.fuse = fuse_new(&args, &ops, sizeof(ops), &s);
  fuse_opt_free_args(&args);
  if (!s.fuse) {
    s.error = QStringLiteral("fuse_new failed");
    return;
  }
  if (fuse_mount(s.fuse, s.mountPoint.c_str()) != 0) {
    s.error = QStringLiteral("mounting with FUSE failed (root and /dev/fuse are needed)");
    fuse_destroy(s.fuse);
    // Null tells the destructor that there is nothing to unmount.
    s.fuse = nullptr;
    return;
  }
  s.mounted = true;
  struct stat st {};
  // Several threads answer, so that a call that waits holds up no other.
  s.loop = std::thread([fuse = s.fuse]() { fuse_loop_mt(fuse, 0); });
  // This stat is answered by the mount itself, so it must come after the loop has started or it
  // would wait forever. The minor device number is the connection's number: device 0:57 is
  // connection 57.
  if (::stat(s.mountPoint.c_str(), &st) == 0) s.connection = minor(st.st_dev);
}

StallFs::~StallFs() {
  State& s = *_state;
  {
    std::lock_guard lock(s.mutex);
    // Makes gate let everything through from now on, held calls and new ones alike.
    s.ending = true;
    s.stalled = false;
    s.holdingOne = false;
  }
  s.changed.notify_all();
  if (s.fuse) {
    fuse_exit(s.fuse);
    // Calls still on their way (of threads left waiting) fail at once
    // instead of keeping the mount, and the process, from ending.
    if (s.connection >= 0) {
      // The control file system is mounted only where its folder exists but does not show this
      // connection.
      if (::access("/sys/fs/fuse/connections/", F_OK) == 0 &&
          ::access(("/sys/fs/fuse/connections/" + std::to_string(s.connection)).c_str(), F_OK) != 0) {
        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
      }
      const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(s.connection) + "/abort";
      if (FILE* f = std::fopen(abort.c_str(), "w")) {
        std::fputs("1", f);
        std::fclose(f);
      }
    }
    fuse_unmount(s.fuse);
    // (An aborted connection is not unmounted by the library.)
    ::umount2(s.mountPoint.c_str(), MNT_DETACH);
    // The loop still uses the fuse handle, so it must have ended before fuse_destroy.
    if (s.loop.joinable()) s.loop.join();
    fuse_destroy(s.fuse);
  }
}

bool StallFs::mounted() const { return _state->mounted; }
QString StallFs::error() const { return _state->error; }
QString StallFs::mountPoint() const { return QFile::decodeName(QByteArray::fromStdString(_state->mountPoint)); }
QString StallFs::backing() const { return QFile::decodeName(QByteArray::fromStdString(_state->backing)); }

void StallFs::stall(int maxMs) {
  std::lock_guard lock(_state->mutex);
  _state->stalled = true;
  _state->stalledUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
}

// Only arms the trigger; the time limit starts when a read reaches the offset.
void StallFs::stallReadsFrom(qint64 offset, int maxMs) {
  std::lock_guard lock(_state->mutex);
  _state->stallReadsFrom = offset;
  _state->stallMaxMs = maxMs;
}

void StallFs::stallCreates(int maxMs) {
  std::lock_guard lock(_state->mutex);
  _state->stallCreates = true;
  _state->stallMaxMs = maxMs;
}

bool StallFs::overstayed() const {
  std::lock_guard lock(_state->mutex);
  return _state->overstayed;
}

void StallFs::stallOneCall(std::function<bool(const CallInfo&)> which, int maxMs) {
  std::lock_guard lock(_state->mutex);
  _state->oneCall = std::move(which);
  _state->oneCallMaxMs = maxMs;
  // Makes oneCallCame() speak of this picker alone; once true, it stays so after the call has gone
  // on.
  _state->oneCallCame = false;
}

bool StallFs::oneCallCame() const {
  std::lock_guard lock(_state->mutex);
  return _state->oneCallCame;
}

// Ends both kinds of hold and drops a picker that has not matched yet. Triggers armed by
// stallReadsFrom or stallCreates that have not gone off stay armed.
void StallFs::resume() {
  {
    std::lock_guard lock(_state->mutex);
    _state->stalled = false;
    _state->holdingOne = false;
    _state->oneCall = nullptr;
  }
  _state->changed.notify_all();
}

int StallFs::waiting() const {
  std::lock_guard lock(_state->mutex);
  return _state->waiting;
}

// Returns true at once if a call is already held, and false if none is by the end of `ms`.
bool StallFs::waitForStalledCall(int ms) const {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return _state->waiting > 0; });
}

void StallFs::refuseModes(int error) { _state->refuseModes.store(error); }

void StallFs::refuseOwners(int error) { _state->refuseOwners.store(error); }

}  // namespace zentrel::test
