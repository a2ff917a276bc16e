# Key derivation speed: AES-KDF rounds per second (our loop, Botan's AES, and a
# plain Botan encrypt_n loop for comparison) and one Argon2d derivation of
# 64 MiB, 2 iterations, parallelism 2 through the native plugin.
if(TARGET zentrel_kdbx AND TARGET benchmark::benchmark)
  zentrel_add_bench(kdf_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdf_bench.cpp LIBS zentrel_kdbx)
  if(TARGET kessra_plugin)
    add_dependencies(kdf_bench kessra_plugin)
  endif()
endif()
