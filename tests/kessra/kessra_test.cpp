/*
 * Checks the Argon2 code from two sides: by calling the kessra functions directly, and by loading
 * the built shared library and calling its C entry points through function pointers found with
 * dlsym. The direct call supplies the expected bytes, and the library's Base64 text is decoded and
 * compared with them. Failures come back from the library as text starting with "error:", so those
 * tests compare strings instead of return codes. The export test does not load the library but
 * reads its dynamic symbol table with nm. Function pointers taken from the library are valid while
 * the Plugin object that loaded it is alive.
 */
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include "kessra_argon2.h"
#include "test_paths.h"

namespace {

std::string toHex(const std::vector<uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
      .toHex()
      .toStdString();
}

const QByteArray& pluginPath() {
  static const QByteArray path = (zentrel::test::binDir() + QStringLiteral("/libkessra_plugin.so")).toUtf8();
  return path;
}

using HashFn = const char* (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t,
                               uint32_t, uint32_t, intptr_t, uint8_t, uint32_t);
using AddFn = int32_t (*)(int32_t, int32_t);

// RTLD_NOW resolves undefined symbols during the load, so a missing one shows up as a null handle
// here and not as a crash at some later call. RTLD_LOCAL keeps the library's symbols out of the
// lookups of libraries loaded afterwards.
struct Plugin {
  void* handle = dlopen(pluginPath().constData(), RTLD_NOW | RTLD_LOCAL);
  ~Plugin() {
    // A failed load leaves a null handle, which must not reach dlclose.
    if (handle) dlclose(handle);
  }
};

}  // namespace

// RFC 9106, section 5.1: Argon2d with secret and associated data.
TEST(KessraArgon2, Rfc9106Argon2dVector) {
  // Argon2Input stores raw pointers into these vectors, so they must stay alive and keep their
  // size until the hash call returns.
  std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  kessra::Argon2Input in;
  in.password = password.data();
  in.passwordLength = password.size();
  in.salt = salt.data();
  in.saltLength = salt.size();
  in.secret = secret.data();
  in.secretLength = secret.size();
  in.associatedData = ad.data();
  in.associatedDataLength = ad.size();
  in.memoryKiB = 32;
  in.iterations = 3;
  in.parallelism = 4;
  in.hashLength = 32;
  in.type = 0;
  in.version = 0x13;
  std::vector<uint8_t> out;
  std::string error;
  // No engine is passed, so this runs whichever one is the default. The output vector starts empty
  // and must come back with 32 bytes to match the 64 hex digits below.
  ASSERT_EQ(kessra::argon2Hash(in, out, error), 0) << error;
  EXPECT_EQ(toHex(out), "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
}

TEST(KessraArgon2, Base64MatchesQt) {
  // Lengths 0 to 39 go through the empty input and the three padding cases many times: 3 bytes
  // give 4 characters without padding, 4 bytes give 8 ending in "==", 5 bytes give 8 ending in
  // "=".
  for (int n = 0; n < 40; ++n) {
    QByteArray raw;
    // From i = 4 on (4 * 37 + 11 = 159) values above 127 occur, so a sign extension mistake in the
    // encoder would show.
    for (int i = 0; i < n; ++i) raw.append(char(i * 37 + 11));
    const std::string ours =
        kessra::base64Encode(reinterpret_cast<const uint8_t*>(raw.constData()), raw.size());
    EXPECT_EQ(QByteArray::fromStdString(ours), raw.toBase64()) << n;
  }
}

TEST(KessraPlugin, ExportsOnlyItsEntryPoints) {
  QProcess nm;
  nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                  QString::fromUtf8(pluginPath())});
  // False means that nm did not start or did not end in time; the exit code then tells whether it
  // could read the library.
  ASSERT_TRUE(nm.waitForFinished(30000));
  ASSERT_EQ(nm.exitCode(), 0);
  QStringList names;
  for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
    // A defined symbol is printed as address, type letter and name. The empty piece after the last
    // newline does not split into three parts and is skipped.
    const QList<QByteArray> parts = line.simplified().split(' ');
    if (parts.size() == 3 && (parts[1] == "T" || parts[1] == "D" || parts[1] == "B" ||
                              parts[1] == "W" || parts[1] == "R" || parts[1] == "u"))
      names << QString::fromUtf8(parts[2]);
  }
  names.sort();
  EXPECT_EQ(names, (QStringList{QStringLiteral("native_add"), QStringLiteral("vx_argon2_hash"),
                                QStringLiteral("vx_argon2_hash_cancellable")}));
}

// The stop flag: unset, the same hash as the plain entry point; set before or
// while the computation runs, "error:cancelled".
TEST(KessraPlugin, TheCancellableEntryPointStopsOnItsFlag) {
  using CancellableFn = const char* (*)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t,
                                        uint32_t, intptr_t, uint8_t, uint32_t, const int32_t*);
  Plugin plugin;
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  auto hash = reinterpret_cast<HashFn>(dlsym(plugin.handle, "vx_argon2_hash"));
  auto cancellable = reinterpret_cast<CancellableFn>(dlsym(plugin.handle, "vx_argon2_hash_cancellable"));
  ASSERT_NE(cancellable, nullptr);
  std::vector<uint8_t> password(32, 0x01), salt(16, 0x02);
  std::atomic<int32_t> flag{0};
  // The entry point takes a plain int32_t pointer, so this relies on std::atomic<int32_t> having
  // the same layout as int32_t.
  const auto flagPointer = reinterpret_cast<const int32_t*>(&flag);
  // After the salt length come memory in KiB, passes, lanes, hash length, type and version. The
  // text is copied into a std::string, so the later comparisons do not depend on how long the
  // returned pointer stays valid.
  const std::string plain = hash(password.data(), 32, salt.data(), 16, 1024, 3, 2, 32, 0, 0x13);
  EXPECT_EQ(std::string(cancellable(password.data(), 32, salt.data(), 16, 1024, 3, 2, 32, 0, 0x13, flagPointer)),
            plain);
  flag = 1;
  EXPECT_EQ(std::string(cancellable(password.data(), 32, salt.data(), 16, 1024, 3, 2, 32, 0, 0x13, flagPointer)),
            "error:cancelled");
  flag = 0;
  // The delay gives the call below time to get into its computation, so the flag changes while it
  // is running.
  std::thread stopper([&flag]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag = 1;
  });
  // 64 MiB x 100000 passes: far longer than the test.
  const std::string stopped =
      cancellable(password.data(), 32, salt.data(), 16, 64 * 1024, 100000, 2, 32, 0, 0x13, flagPointer);
  // The thread writes to the local flag and must be finished before the flag goes away; destroying
  // a std::thread that was not joined would end the process.
  stopper.join();
  EXPECT_EQ(stopped, "error:cancelled");
}

TEST(KessraPlugin, EntryPointHashesAndReportsErrors) {
  Plugin plugin;
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  auto add = reinterpret_cast<AddFn>(dlsym(plugin.handle, "native_add"));
  auto hash = reinterpret_cast<HashFn>(dlsym(plugin.handle, "vx_argon2_hash"));
  ASSERT_NE(add, nullptr);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(add(40, 2), 42);

  std::vector<uint8_t> password(32, 0x01), salt(16, 0x02);
  std::vector<uint8_t> expected;
  std::string error;
  // Type and version keep their defaults here, which have to mean the same as the 0 and 0x13
  // passed to the entry point, or the hashes differ.
  kessra::Argon2Input in;
  in.password = password.data();
  in.passwordLength = password.size();
  in.salt = salt.data();
  in.saltLength = salt.size();
  in.memoryKiB = 64;
  in.iterations = 2;
  in.parallelism = 2;
  in.hashLength = 32;
  ASSERT_EQ(kessra::argon2Hash(in, expected, error), 0);

  const char* text = hash(password.data(), 32, salt.data(), 16, 64, 2, 2, 32, 0, 0x13);
  ASSERT_NE(text, nullptr);
  // A hash and an error share one return value. They can be told apart because the colon in
  // "error:" is not a Base64 character.
  const QByteArray decoded = QByteArray::fromBase64(QByteArray(text));
  EXPECT_EQ(decoded.toHex().toStdString(), toHex(expected));

  // Too little memory for the lanes, an unknown type, a short salt.
  EXPECT_STREQ(hash(password.data(), 32, salt.data(), 16, 4, 2, 2, 32, 0, 0x13),
               "error:Memory cost is too small");
  // Type 9 must fail, but its wording is left open: comparing 6 characters covers just the prefix.
  EXPECT_EQ(std::strncmp(hash(password.data(), 32, salt.data(), 16, 64, 2, 2, 32, 9, 0x13),
                         "error:", 6),
            0);
  EXPECT_STREQ(hash(password.data(), 32, salt.data(), 4, 64, 2, 2, 32, 0, 0x13),
               "error:Salt is too short");
  // The hash length parameter is signed, so a caller can pass -1. It must give an error text and
  // not be taken as a huge unsigned size.
  EXPECT_EQ(std::strncmp(hash(password.data(), 32, salt.data(), 16, 64, 2, 2, -1, 0, 0x13),
                         "error:", 6),
            0);
}
