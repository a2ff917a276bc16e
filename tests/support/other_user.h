#pragma once

// Acting as another user for a while: tests run as root here, and root passes
// every permission check of the system, so what an ordinary user meets (a
// folder that refuses new files, a file of someone else) is tried with the
// effective user and group of "nobody". The whole process (all its threads)
// acts as that user until the guard ends; the real and saved ids stay root's,
// so the guard can switch back. Without root there is no other user to be.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace zentrel::test {

class OtherUser {
 public:
  static bool available() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }
  static uid_t uid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : uid_t(65534);
  }
  static gid_t gid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_gid : gid_t(65534);
  }

  // Acts as "nobody" from now on (only when available()).
  OtherUser() {
    if (!available()) {
      ADD_FAILURE() << "acting as another user needs root";
      return;
    }
    EXPECT_EQ(::setgroups(0, nullptr), 0);
    EXPECT_EQ(::setegid(gid()), 0);
    EXPECT_EQ(::seteuid(uid()), 0);
    _active = true;
  }
  ~OtherUser() { end(); }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Back to root.
  void end() {
    if (!_active) return;
    _active = false;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    const gid_t root = 0;
    EXPECT_EQ(::setgroups(1, &root), 0);
  }

  // Gives the path to "nobody" (owner and group).
  static void give(const QString& path) {
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid(), gid()), 0) << path.toStdString();
  }

 private:
  bool _active = false;
};

}  // namespace zentrel::test
