// The address sanitizer's defaults for the libFuzzer targets (ASAN_OPTIONS
// still overrides them). Freed memory is held back from reuse for 16 MiB of
// later frees instead of 256 MiB: more than one input of these targets
// allocates, so a use after free inside one input is still caught, while the
// memory of earlier inputs is used again instead of fresh pages being faulted
// in for every input (which made the targets several times slower and their
// memory grow for minutes).

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
