// A running key derivation stops when its opening is cancelled: AES-KDF
// between pieces of rounds, Argon2 between segments inside the plugin.

#include <gtest/gtest.h>

#include <QTimer>

#include "../../support/task_wait.h"
#include "base/cancellation.h"
#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/key_encrypter_kdf.h"
#include "kdbx/kdbx_format.h"
#include "slow_kdf_files.h"
#include "test_paths.h"

namespace zentrel {
namespace {

using kdbx::AesKdfEngine;
using kdbx::EncryptAesArgs;
using kdbx::KeyEncrypterKdf;

// Seed and key are fixed, so two jobs with the same number of rounds must derive the same key. The
// cancel flag is left for the caller to set.
EncryptAesArgs aesJob(uint64_t rounds) {
  EncryptAesArgs args;
  args.seed = QByteArray(32, 's');
  args.key = Botan::secure_vector<uint8_t>(32, 7);
  args.rounds = rounds;
  return args;
}

// Drives the task to its end and returns true only if it threw OperationCancelledException. A
// derivation that finishes normally gives false, and any other exception passes through and fails
// the calling test.
template <typename T>
bool derivationEndsCancelled(QCoro::Task<T> task) {
  try {
    test::wait(std::move(task));
  } catch (const OperationCancelledException&) {
    return true;
  }
  return false;
}

TEST(KdfCancelTest, RoundsRunInPiecesGiveTheSameKey) {
  auto cancellation = std::make_shared<Cancellation>();
  for (const AesKdfEngine engine : {AesKdfEngine::botan, AesKdfEngine::automatic}) {
    SCOPED_TRACE(int(engine));
    // Three whole check intervals and 5 rounds more, so the run has both full pieces and a short
    // last one.
    EncryptAesArgs plain = aesJob(3 * kdbx::kAesCancelCheckRounds + 5);
    EncryptAesArgs watched = plain;
    // This flag is never cancelled: the two jobs differ only in having one, so a difference in the
    // keys comes from the splitting.
    watched.cancel = cancellation->flag();
    EXPECT_EQ(KeyEncrypterKdf::encryptAesSync(watched, engine), KeyEncrypterKdf::encryptAesSync(plain, engine));
  }
}

TEST(KdfCancelTest, AesRoundsStopWhenCancelled) {
  auto cancellation = std::make_shared<Cancellation>();
  // The cast comes before the shift because 1 << 40 would overflow a 32-bit int.
  EncryptAesArgs args = aesJob(uint64_t(1) << 40);  // hours of work
  args.cancel = cancellation->flag();
  // The timer needs this thread's event loop, so it can fire only once the wait below runs it. The
  // lambda's shared pointer keeps the Cancellation alive until then.
  QTimer::singleShot(50, cancellation.get(), [cancellation]() { cancellation->cancel(); });
  EXPECT_TRUE(derivationEndsCancelled(KeyEncrypterKdf::encryptAesAsync(std::move(args))));
}

TEST(KdfCancelTest, TheArgon2PluginStopsBetweenSegments) {
  kdbx::Argon2NativeBinding binding(QStringList{zentrel::test::binDir()});
  EXPECT_TRUE(binding.supportsCancellation());

  kdbx::Argon2Runner runner(QStringList{zentrel::test::binDir()});
  auto cancellation = std::make_shared<Cancellation>();
  kdbx::Argon2Arguments args;
  args.key = Botan::secure_vector<uint8_t>(32, 1);
  args.salt = QByteArray(32, 's');
  // Counted in KiB: 64 * 1024 = 65536 KiB. slowkdf::argon2Parameters takes bytes instead.
  args.memory = 64 * 1024;  // 64 MiB, 100000 passes: far longer than the test
  args.iterations = 100000;
  args.parallelism = 2;
  args.cancel = cancellation->flag();
  QTimer::singleShot(100, cancellation.get(), [cancellation]() { cancellation->cancel(); });
  EXPECT_TRUE(derivationEndsCancelled(runner.argon2Async(std::move(args))));

  // The binding works on after a stop.
  kdbx::Argon2Arguments quick;
  quick.key = Botan::secure_vector<uint8_t>(32, 1);
  quick.salt = QByteArray(32, 's');
  quick.memory = 1024;
  quick.iterations = 2;
  // A fresh flag, since the one above stays cancelled and would stop this run too.
  quick.cancel = std::make_shared<Cancellation>()->flag();
  EXPECT_EQ(test::wait(runner.argon2Async(quick)).size(), 32u);
}

// The whole read: files whose derivation would take minutes stop when the
// opening is cancelled, before anything past the header is looked at.
TEST(KdfCancelTest, AReadOfAFileWithHugeParametersStopsWhenCancelled) {
  const kdbx::KdbxFormat format(std::make_shared<kdbx::Argon2Runner>(QStringList{zentrel::test::binDir()}));
  struct Case {
    const char* name;
    kdbx::VarDictionary parameters;
  };
  const Case cases[] = {
      {"AES-KDF 2^34 rounds", slowkdf::aesParameters(uint64_t(1) << 34)},
      {"Argon2d 1 GiB x 64 passes", slowkdf::argon2Parameters(uint64_t(1) << 30, 64, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellation = std::make_shared<Cancellation>();
    QTimer::singleShot(300, cancellation.get(), [cancellation]() { cancellation->cancel(); });
    // The bytes after the header's hash are random, so a read that got past the derivation could
    // not end as a cancellation.
    auto reading = format.read(slowkdf::fileWith(c.parameters),
                               kdbx::Credentials::create(kdbx::ProtectedValue::fromString("pw")),
                               cancellation->flag());
    EXPECT_TRUE(derivationEndsCancelled(std::move(reading)));
  }
}

}  // namespace
}  // namespace zentrel
