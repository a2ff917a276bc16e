// Launch to window: the real application in a real X server (Xvfb, platform
// xcb), from the start of its process to the first window the server maps.
// Two starts side by side, interleaved (A B, B A, A B, ...), each run with a
// new user's empty directories (every start shows onboarding):
//   zentrel  the zentrel command as users start it (bin/zentrel)
//   plain    the application binary that command starts (lib/zentrel/zentrel),
//            started directly with GLIBC_TUNABLES=glibc.malloc.hugetlb=0:
//            the heap without any huge-page set-up
// The window is seen from outside (the server's map notification): nothing is
// loaded into the application. Prints per side the median, min and max in ms
// of the wall time and of the processor time the process's threads had used
// by then (steadier than the wall time on a busy machine), the medians of the
// pairs' ratios zentrel/plain, and the machine's load averages before and
// after (the machine may be shared: read the figures beside them).
//
//   launch_bench [--runs=N] [--app=PATH] [--plain=PATH]
//     --runs   runs of each side (default 21)
//     --app    the command of the first side (default: this build's zentrel)
//     --plain  the program of the second side (default: this build's
//              application binary)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string optionValue(int argc, char** argv, const char* name, const char* fallback) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return fallback;
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  double a = 0, b = 0, c = 0;
  if (!got || std::sscanf(line, "%lf %lf %lf", &a, &b, &c) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// Xvfb on a free display, for as long as the object lives.
class XServer {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    _pid = fork();
    if (_pid == 0) {
      close(fds[0]);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1) number += c;
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    _display = ":";
    _display.append(number, 0, number.find('\n'));
    return true;
  }
  ~XServer() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
  const std::string& display() const { return _display; }

 private:
  pid_t _pid = -1;
  std::string _display;
};

// A new user's directories, removed with the object.
struct FreshUser {
  std::filesystem::path root;
  FreshUser() {
    char pattern[] = "/tmp/launch_bench.XXXXXX";
    if (!mkdtemp(pattern)) std::exit(2);
    root = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "state", "run", "tmp"}) {
      std::filesystem::create_directories(root / sub);
      chmod((root / sub).c_str(), 0700);
    }
  }
  ~FreshUser() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// This machine's environment without its desktop session, heap settings and
// preloads, with the user's directories below `user` and the X server.
std::vector<std::string> environment(const FreshUser& user, const std::string& display, const char* tunables) {
  static const char* const dropped[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORMTHEME",
                                        "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "LD_PRELOAD", "GLIBC_TUNABLES",
                                        "ZENTREL_TUNABLES_BEFORE", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                                        "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find_if(std::begin(dropped), std::end(dropped), [&](const char* d) { return name == d; }) ==
        std::end(dropped))
      env.push_back(entry);
  }
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"},    {"TMPDIR", "tmp"}};
  for (const auto& [name, sub] : dirs) env.push_back(std::string(name) + "=" + (user.root / sub).string());
  env.push_back("DISPLAY=" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");
  // No session bus: an empty address, so nothing is started on demand.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=");
  if (tunables) env.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  return env;
}

class Launcher {
 public:
  explicit Launcher(const std::string& display) : _display(display) {
    _x = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(_x)) {
      std::fprintf(stderr, "cannot connect to the X server %s\n", display.c_str());
      std::exit(2);
    }
    _root = xcb_setup_roots_iterator(xcb_get_setup(_x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(_x, _root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(_x);
  }
  ~Launcher() { xcb_disconnect(_x); }

  struct Launch {
    double ms = 0;     // from the start to the first mapped window
    double cpuMs = 0;  // processor time of the process's threads by then
  };

  Launch launch(const std::string& program, const char* tunables) {
    FreshUser user;
    const std::vector<std::string> env = environment(user, _display, tunables);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    // What earlier runs left in the queue does not count.
    xcb_aux_sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(_x)) std::free(e);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
      chdir(user.root.c_str());
      execve(args[0], args, envp.data());
      _exit(127);
    }
    const bool shown = waitForMap(pid);
    Launch l;
    l.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    l.cpuMs = processorMs(pid);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!shown) {
      std::fprintf(stderr, "no window from %s (exit status %d)\n", program.c_str(), status);
      std::exit(2);
    }
    return l;
  }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(_x, xcb_get_input_focus(_x), nullptr)); }

  // The time on a processor of every thread the process still has, from
  // /proc/PID/task/*/schedstat (nanoseconds, first field).
  static double processorMs(pid_t pid) {
    double ns = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      if (std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
        unsigned long long run = 0;
        if (std::fscanf(f, "%llu", &run) == 1) ns += double(run);
        std::fclose(f);
      }
    }
    return ns / 1e6;
  }

  bool waitForMap(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    pollfd p{xcb_get_file_descriptor(_x), POLLIN, 0};
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(_x)) {
        const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(e);
        if (mapped) return true;
      }
      if (xcb_connection_has_error(_x) || waitpid(pid, nullptr, WNOHANG) == pid) return false;
      poll(&p, 1, 20);
    }
    return false;
  }

  std::string _display;
  xcb_connection_t* _x = nullptr;
  xcb_window_t _root = 0;
};

struct Figures {
  double median = 0, min = 0, max = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, std::atoi(optionValue(argc, argv, "--runs", "21").c_str()));
  const std::string app = optionValue(argc, argv, "--app", ZENTREL_LAUNCH_APP);
  const std::string plain = optionValue(argc, argv, "--plain", ZENTREL_LAUNCH_PLAIN);
  XServer server;
  if (!server.start()) {
    std::fprintf(stderr, "Xvfb (Debian package xvfb) did not start\n");
    return 2;
  }
  Launcher launcher(server.display());
  const char* const plainTunables = "glibc.malloc.hugetlb=0";
  const std::string loadBefore = loadAverage();
  std::printf("launch to window under Xvfb 1280x1024x24, %d runs a side, interleaved; load %s\n", runs,
              loadBefore.c_str());
  std::printf("  zentrel: %s\n  plain:   %s (GLIBC_TUNABLES=%s)\n", app.c_str(), plain.c_str(), plainTunables);
  std::fflush(stdout);
  // One start of each that is not counted: the files come into the page cache.
  launcher.launch(app, nullptr);
  launcher.launch(plain, plainTunables);
  std::vector<double> ours, theirs, ratios, oursCpu, theirsCpu, cpuRatios;
  for (int i = 0; i < runs; ++i) {
    Launcher::Launch a, b;
    if (i % 2 == 0) {
      a = launcher.launch(app, nullptr);
      b = launcher.launch(plain, plainTunables);
    } else {
      b = launcher.launch(plain, plainTunables);
      a = launcher.launch(app, nullptr);
    }
    ours.push_back(a.ms);
    theirs.push_back(b.ms);
    ratios.push_back(a.ms / b.ms);
    oursCpu.push_back(a.cpuMs);
    theirsCpu.push_back(b.cpuMs);
    cpuRatios.push_back(a.cpuMs / b.cpuMs);
  }
  const Figures a = figures(ours), b = figures(theirs), r = figures(ratios);
  const Figures ac = figures(oursCpu), bc = figures(theirsCpu), rc = figures(cpuRatios);
  std::printf("wall  zentrel %8.1f ms [%8.1f-%8.1f]\n", a.median, a.min, a.max);
  std::printf("wall  plain   %8.1f ms [%8.1f-%8.1f]\n", b.median, b.min, b.max);
  std::printf("wall  zentrel/plain %.3fx (median of the pairs' ratios) [%.3f-%.3f]; medians %.3fx\n", r.median,
              r.min, r.max, a.median / b.median);
  std::printf("cpu   zentrel %8.1f ms [%8.1f-%8.1f]\n", ac.median, ac.min, ac.max);
  std::printf("cpu   plain   %8.1f ms [%8.1f-%8.1f]\n", bc.median, bc.min, bc.max);
  std::printf("cpu   zentrel/plain %.3fx (median of the pairs' ratios) [%.3f-%.3f]; medians %.3fx\n", rc.median,
              rc.min, rc.max, ac.median / bc.median);
  std::printf("load before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
  return 0;
}
