#pragma once

// SIGTERM, SIGINT and SIGHUP end the application within seconds and lose
// nothing. The signal handler only records the signal, arms the deadline and
// writes one byte into a pipe (all async-signal-safe). The event loop, woken
// by it, runs the work registered with onTerminationSignal (the open
// databases save what was changed) and then leaves every event loop, nested
// ones too, without asking any window to close: no question waits for a
// person. Everything that runs at exit (aboutToQuit: removing the decrypted
// copies, flushing logs) still runs.
//
// Bounds: when the process has not ended kTerminationGraceSeconds after the
// signal, it ends there by the signal's default action (a save still
// writing then leaves the old file whole: it writes beside it and renames).
// A second signal ends the process at once, the same way.
//
//   _quitting = onTerminationSignal([this]() { return saveBeforeQuit(); });

#include <functional>

#include <qcoro/qcorotask.h>

#include "base/value_stream.h"

namespace zentrel {

// From the first signal to the end of the process, at most.
inline constexpr unsigned kTerminationGraceSeconds = 8;

// Installs the handlers once per process (later calls do nothing). Must be
// called after the QCoreApplication exists, on its thread.
void quitOnTerminationSignals();

// Work to finish before the process quits on a termination signal. All
// registered works start together on the event loop's thread when the
// signal is handled; the quit waits for every one of them. An error that
// escapes a work is logged. Registered while the subscription lives.
using TerminationWork = std::function<QCoro::Task<void>()>;
[[nodiscard]] Subscription onTerminationSignal(TerminationWork work);

}  // namespace zentrel
