# How fast a cancelled opening lets go: the time from "Cancel" to the end of a
# key derivation that would take minutes (AES-KDF 2^34 rounds, Argon2d 1 GiB x
# 64 passes). Target: within 0.5 s.
if(TARGET zentrel_kdbx AND TARGET kessra_plugin)
  zentrel_add_bench(open_cancel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_cancel_bench.cpp
    LIBS zentrel_kdbx Qt6::Core
    SMOKE --repetitions=1)
  target_include_directories(open_cancel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app/reliability)
  add_dependencies(open_cancel_bench kessra_plugin)
endif()
