#pragma once

// The clock of the format library. Every time the model stamps (creation,
// modification, access, deletion) is read from Clock::current(), which tests
// replace with a FakeClock through Clock::Override.

#include <chrono>
#include <cstdint>
#include <memory>

namespace kdbx {

// An instant in UTC with microsecond precision. Its range (about 292,000 years
// either side of 1970) holds every time a KDBX file can name, year 1 included.
using KdbxDateTime = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant in UTC.
  virtual KdbxDateTime now() const = 0;

  // The clock in use (the system clock unless overridden).
  static const Clock& current();
  // Shorthand for current().now().
  static KdbxDateTime utcNow() { return current().now(); }

  // Replaces the current clock while it lives (tests). Nests; restore order is
  // the reverse of creation.
  class Override {
   public:
    explicit Override(std::shared_ptr<const Clock> clock);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    std::shared_ptr<const Clock> _previous;
  };
};

// The operating system's wall clock.
class SystemClock final : public Clock {
 public:
  KdbxDateTime now() const override;
};

// A clock that stands still unless told otherwise: set() moves it, advance()
// moves it on, and an auto-advance step moves it after every reading (so two
// readings give two distinct instants).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(KdbxDateTime start = KdbxDateTime{}) : _now(start) {}

  KdbxDateTime now() const override;
  void set(KdbxDateTime time) { _now = time; }
  void advance(std::chrono::microseconds by) { _now += by; }
  void setAutoAdvance(std::chrono::microseconds step) { _step = step; }
  // How many times the clock was read.
  int readings() const { return _readings; }

 private:
  mutable KdbxDateTime _now;
  mutable int _readings = 0;
  std::chrono::microseconds _step{0};
};

}  // namespace kdbx
