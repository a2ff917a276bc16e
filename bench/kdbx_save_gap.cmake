# How long a save holds the event loop for databases whose single objects are
# large (a field of 100 MiB, a million attachments of one entry, 100,000
# custom icons, ...), and how long merging copies with many custom icons
# takes. Runs in one process, without peers.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_save_gap_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_save_gap_bench.cpp
    LIBS zentrel_kdbx zentrel_base Qt6::Core
    SMOKE --cases=entries-100k --runs=1)
endif()
