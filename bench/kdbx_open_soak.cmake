# Memory over a long run: 200 cycles of open, edit, save and close of a
# database of 10,000 entries through the registry, in one process (target:
# the resident size grows at most 10 MB after cycle 10).
if(TARGET zentrel_app AND TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_open_soak_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_open_soak_bench.cpp
    LIBS zentrel_app zentrel_kdbx Qt6::Core
    SMOKE --cycles=11 --entries=100)
  target_link_options(kdbx_open_soak_bench PRIVATE -Wl,--as-needed)
endif()
