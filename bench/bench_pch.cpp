// Builds the precompiled headers of the benchmarks built on the format
// library alone.
