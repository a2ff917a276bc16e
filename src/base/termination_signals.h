#pragma once

// SIGTERM, SIGINT and SIGHUP end the application the ordinary way: the signal
// handler only writes one byte into a pipe (async-signal-safe), and the event
// loop, woken by it, quits normally, so everything that runs at exit
// (aboutToQuit: removing the decrypted copies, flushing logs) still runs.

namespace zentrel {

// Installs the handlers once per process (later calls do nothing). Must be
// called after the QCoreApplication exists, on its thread.
void quitOnTerminationSignals();

}  // namespace zentrel
