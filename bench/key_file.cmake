# A 2 GiB key file read as the unlock screen reads it, on one core: the time
# to its key (target: at most 3 s), the peak resident memory above the
# process's before the read (target: at most 64 MiB) and the longest pause
# between two paints of a window repainted every frame meanwhile (target:
# at most 100 ms).
if(TARGET zentrel_app)
  zentrel_add_bench(key_file_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_file_bench.cpp LIBS zentrel_app
    SMOKE --size_mib=1 --repetitions=1 SMOKE_DONE "\ntargets [(]key in ")
endif()
