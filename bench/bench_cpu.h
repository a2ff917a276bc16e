#pragma once

// Pins the calling thread (and every thread it starts after) to the first
// core this process may use, so that a figure measured "on one core" is.

#include <sched.h>

namespace bench_cpu {

// The core pinned to, or -1 when the process may not choose its cores.
inline int pinToOneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (cpu == CPU_SETSIZE) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

}  // namespace bench_cpu
