#pragma once

// Work that has to end while the application object still exists.
//
// Coroutines waiting on a network reply run on the application object's
// event loop. When that object goes with such work still waiting, the work
// never ends: its frames stay suspended, and what they hold stays alive into
// the exit of the process, among them a network access manager whose thread
// then runs on beside the exit's clean-up of statics. A module whose work can
// be left waiting registers a step that ends it; the entry points (the
// application's main, the test programs' main) run the steps once their
// event loop is done and before the application object goes.

#include <functional>

namespace zentrel {

using ApplicationEndStep = std::function<void()>;

// Registers a step for the rest of the process, on the application object's
// thread; steps run in the order of their registration.
void atApplicationEnd(ApplicationEndStep step);

// Runs every registered step, on the application object's thread while that
// object still exists. A later call runs them again.
void endApplicationWork();

}  // namespace zentrel
