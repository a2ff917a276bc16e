// The zentrel command. The C library reads the heap's huge-page settings
// (GLIBC_TUNABLES) only when a program starts, and the application wants
// them from its first allocation on. This small program, which loads nothing
// but the C library, adds them to the environment and then executes the
// application installed beside it, ../lib/zentrel/zentrel, in its own place:
// the same process, the same arguments (argv[0] too), and the command name
// the system shows is "zentrel" again, the executed file's name.
//
// Started through the dynamic loader (ld-linux-x86-64.so.2 [OPTIONS]
// bin/zentrel ARGS), as bundles that bring their own libraries do, it starts
// the application through that loader with the same options (bundled
// libraries stay in use); argv[0] is then what the loader gives the program
// it runs: its path, or the value of the loader's --argv0.

#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/huge_page_heap.h"

namespace {

// The application binary, from the folder above this program's (the prefix
// of bin/zentrel).
constexpr const char* kApplication = "/lib/zentrel/zentrel";

// Run by a loader that the kernel started as the program itself, the
// auxiliary vector names no loader base.
bool startedThroughLoader() { return getauxval(AT_BASE) == 0; }

// The path of the file this program was started from, resolved. The loader
// names the program it ran in the auxiliary vector; without a loader in
// between, /proc/self/exe names it too.
bool ownPath(bool throughLoader, char (&path)[PATH_MAX]) {
  if (!throughLoader) {
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      return true;
    }
  }
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return started && realpath(started, path);
}

// The words of the command line the kernel started this process with, the
// loader and its options first (the loader hands the program only what
// follows them). The list ends with a null pointer; nullptr on failure.
char** kernelCommandLine(int* count) {
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t size = 0, capacity = 4096;
  char* text = static_cast<char*>(std::malloc(capacity));
  for (ssize_t n = 1; text && n > 0;) {
    if (size == capacity) {
      capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(text, capacity));
      if (!grown) {
        std::free(text);
        text = nullptr;
        break;
      }
      text = grown;
    }
    n = read(fd, text + size, capacity - size);
    if (n < 0) {
      std::free(text);
      text = nullptr;
    } else {
      size += std::size_t(n);
    }
  }
  close(fd);
  if (!text || size == 0 || text[size - 1] != '\0') {
    std::free(text);
    return nullptr;
  }
  *count = 0;
  for (std::size_t i = 0; i < size; ++i) *count += text[i] == '\0';
  char** words = static_cast<char**>(std::malloc(sizeof(char*) * std::size_t(*count + 1)));
  if (!words) {
    std::free(text);
    return nullptr;
  }
  char* word = text;
  for (int i = 0; i < *count; ++i) {
    words[i] = word;
    word += std::strlen(word) + 1;
  }
  words[*count] = nullptr;
  return words;
}

// Executes the application through the loader that runs this program, with
// the loader's options as they were given; returns only when that is not
// possible.
void executeThroughLoader(const char* application, int argc, char** argv) {
  char loader[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", loader, sizeof loader - 1);
  if (n <= 0) return;
  loader[n] = '\0';
  int count = 0;
  char** words = kernelCommandLine(&count);
  if (!words) return;
  // The loader and its options come before the program (as the loader
  // opened it) and the program's own arguments.
  const int loaderWords = count - argc;
  const char* program = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (loaderWords < 1 || !program || std::strcmp(words[loaderWords], program) != 0) return;
  char** args = static_cast<char**>(std::malloc(sizeof(char*) * std::size_t(loaderWords + argc + 1)));
  if (!args) return;
  int k = 0;
  for (int i = 0; i < loaderWords; ++i) args[k++] = words[i];
  args[k++] = const_cast<char*>(application);
  for (int i = 1; i < argc; ++i) args[k++] = argv[i];
  args[k] = nullptr;
  execv(loader, args);
}

}  // namespace

int main(int argc, char** argv) {
  const bool throughLoader = startedThroughLoader();
  char application[PATH_MAX];
  if (!ownPath(throughLoader, application)) {
    std::fprintf(stderr, "zentrel: cannot find its own file, and so not the application beside it\n");
    return 127;
  }
  // The path is resolved: its last two names are this file and its folder.
  for (int up = 0; up < 2; ++up) {
    char* lastSlash = std::strrchr(application, '/');
    if (lastSlash) *lastSlash = '\0';
  }
  if (std::strlen(application) + std::strlen(kApplication) >= sizeof application) {
    std::fprintf(stderr, "zentrel: the application's path is too long\n");
    return 127;
  }
  std::strcat(application, kApplication);
  zentrel::addHugePageHeapSettings();
  // After the huge-page settings: the application puts back the value they
  // noted, so that the programs it starts get the C library's defaults.
  zentrel::addArenaBound();
  if (throughLoader) executeThroughLoader(application, argc, argv);
  char* alone[] = {application, nullptr};
  execv(application, argc > 0 ? argv : alone);
  const int error = errno;
  std::fprintf(stderr, "zentrel: cannot start %s: %s\n", application, std::strerror(error));
  return error == ENOENT ? 127 : 126;
}
