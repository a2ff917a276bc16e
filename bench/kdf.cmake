# Key derivation speed: AES-KDF rounds per second (our loop, Botan's AES, and a
# plain Botan encrypt_n loop for comparison), Argon2d through the native plugin,
# and side-by-side comparisons with medians and ratios: AES-KDF on the open path
# against Botan's loop, the plugin's Argon2d against the reference library.
if(TARGET zentrel_kdbx AND TARGET benchmark::benchmark)
  set(_kdf_bench_libs zentrel_kdbx Qt6::Core)
  if(TARGET kessra_core)
    list(APPEND _kdf_bench_libs kessra_core)
  endif()
  zentrel_add_bench(kdf_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdf_bench.cpp
    LIBS ${_kdf_bench_libs}
    SMOKE --benchmark_min_time=0.01 --repetitions=1)
  if(TARGET kessra_core)
    target_compile_definitions(kdf_bench PRIVATE KDF_BENCH_REFERENCE=1)
  endif()
  if(TARGET kessra_plugin)
    add_dependencies(kdf_bench kessra_plugin)
  endif()
endif()
