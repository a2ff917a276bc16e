# Opening files through the registry, each in a fresh process: an inner header
# of 2,000,000 attachments (target: opened or refused within 1 s), and how
# responsive the event loop stays and how soon Cancel takes effect during
# large opens (targets: within 200 ms).
if(TARGET zentrel_app AND TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_open_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_open_bench.cpp
    LIBS zentrel_app zentrel_kdbx Qt6::Core)
  target_link_options(kdbx_open_bench PRIVATE -Wl,--as-needed)
endif()
