#pragma once

// Runs the measured commands of the whole-process benchmarks and measures
// each one (wall time, peak resident memory, page faults, CPU time).
//
// A forked child's peak resident memory starts from its parent's (Linux
// carries it across exec), so the commands are started by a small spawner
// process forked before the benchmark loads anything; it receives requests
// and answers with the samples over two pipes. Call startSpawner() first
// thing in main.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/huge_page_heap.h"

namespace bench_spawner {

struct Sample {
  double ms = 0;  // -1 when the command failed
  long maxRssKiB = 0;
  long minorFaults = 0;
  double cpuMs = 0;  // user + system
};

namespace detail {

inline double msOf(const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; }

inline Sample spawnAndWait(const std::vector<std::string>& argv, const std::string& stdinText,
                           const std::string& home, bool heapSettings) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) _exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    if (heapSettings) zentrel::addHugePageHeapSettings();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[0]);
  if (!stdinText.empty()) {
    [[maybe_unused]] const auto written = write(pipeFds[1], stdinText.data(), stdinText.size());
  }
  close(pipeFds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.maxRssKiB = usage.ru_maxrss;
  s.minorFaults = usage.ru_minflt;
  s.cpuMs = msOf(usage.ru_utime) + msOf(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) s.ms = -1;
  return s;
}

// Length-prefixed strings over a pipe.
inline bool writeString(int fd, const std::string& text) {
  const uint32_t n = uint32_t(text.size());
  return write(fd, &n, sizeof n) == sizeof n && (n == 0 || write(fd, text.data(), n) == ssize_t(n));
}

inline bool readFully(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, p, size);
    if (got <= 0) return false;
    p += got;
    size -= size_t(got);
  }
  return true;
}

inline bool readString(int fd, std::string& text) {
  uint32_t n = 0;
  if (!readFully(fd, &n, sizeof n)) return false;
  text.resize(n);
  return n == 0 || readFully(fd, text.data(), n);
}

struct Pipes {
  int requests = -1;
  int answers = -1;
};

inline Pipes& pipes() {
  static Pipes p;
  return p;
}

}  // namespace detail

// Forks the spawner; call first thing in main.
inline void startSpawner() {
  int req[2], ans[2];
  if (pipe(req) != 0 || pipe(ans) != 0) std::exit(2);
  if (fork() == 0) {
    close(req[1]);
    close(ans[0]);
    for (;;) {
      std::string count, stdinText, home, heapSettings;
      if (!detail::readString(req[0], count)) _exit(0);
      std::vector<std::string> argv(std::stoul(count));
      for (auto& a : argv) detail::readString(req[0], a);
      detail::readString(req[0], stdinText);
      detail::readString(req[0], home);
      detail::readString(req[0], heapSettings);
      const Sample s = detail::spawnAndWait(argv, stdinText, home, heapSettings == "1");
      if (write(ans[1], &s, sizeof s) != sizeof s) _exit(1);
    }
  }
  close(req[0]);
  close(ans[1]);
  detail::pipes() = {req[1], ans[0]};
}

// Runs `argv` with `stdinText` on its standard input (output thrown away) and
// HOME pointed at `home` (and, with `heapSettings`, the heap's huge-page
// settings added to its environment, as the zentrel command adds them); a
// sample whose ms is -1 when it failed.
inline Sample tryRun(const std::vector<std::string>& argv, const std::string& stdinText, const std::string& home,
                     bool heapSettings = false) {
  const int fd = detail::pipes().requests;
  detail::writeString(fd, std::to_string(argv.size()));
  for (const auto& a : argv) detail::writeString(fd, a);
  detail::writeString(fd, stdinText);
  detail::writeString(fd, home);
  detail::writeString(fd, heapSettings ? "1" : "0");
  Sample s;
  if (!detail::readFully(detail::pipes().answers, &s, sizeof s)) std::exit(2);
  return s;
}

// The same; a failed command ends the benchmark.
inline Sample run(const std::vector<std::string>& argv, const std::string& stdinText, const std::string& home,
                  bool heapSettings = false) {
  const Sample s = tryRun(argv, stdinText, home, heapSettings);
  if (s.ms < 0) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    std::fprintf(stderr, "failed: %s\n", joined.c_str());
    std::exit(2);
  }
  return s;
}

}  // namespace bench_spawner
