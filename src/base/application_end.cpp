#include "base/application_end.h"

#include <vector>

namespace zentrel {

namespace {
// Never destroyed: a module may register from its first use at any time.
std::vector<ApplicationEndStep>& steps() {
  static auto* registered = new std::vector<ApplicationEndStep>();
  return *registered;
}
}  // namespace

void atApplicationEnd(ApplicationEndStep step) { steps().push_back(std::move(step)); }

void endApplicationWork() {
  // A copy: a step may register another one.
  const std::vector<ApplicationEndStep> current = steps();
  for (const ApplicationEndStep& step : current) step();
}

}  // namespace zentrel
