# Opening files through the registry, each in a fresh process: an inner header
# of 2,000,000 attachments (target: opened or refused within 1 s), a million
# items of each keyed collection (1,000,000 custom-data items: within 2 s on
# one core), payloads that inflate to 10.4 million entries (refused or opened
# within 30 s and the machine's budget), headers of a million parameters
# (event loop gap at most 50 ms), and how responsive the event loop stays and
# how soon Cancel takes effect during large opens (targets: within 200 ms, no
# work running 0.2 s after it).
if(TARGET zentrel_app AND TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_open_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_open_bench.cpp
    LIBS zentrel_app zentrel_kdbx Qt6::Core
    SMOKE --runs=1 --only=inner-2M-1B SMOKE_DONE "\nload after ")
  target_link_options(kdbx_open_bench PRIVATE -Wl,--as-needed)
endif()
