# Opening and saving a database that holds one large attachment (100 MB and
# 500 MB of random bytes), KDBX 3.1 and 4.0 made by keepassxc-cli, side by
# side with keepassxc-cli. Targets: ours at most 0.3x the peer's time, and a
# peak memory of at most 3x the attachment's size.
# It also opens, edits and upgrades databases of many small
# attachments (10,000 to 1,000,000 of 24 bytes, 100 to an entry), where the
# peak memory an attachment and the time an attachment are what to watch.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_attachment_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_attachment_bench.cpp
    LIBS zentrel_kdbx zentrel_base Qt6::Core
    SMOKE --sizes=1 --counts=1000 --runs=1)
  target_link_options(kdbx_attachment_bench PRIVATE -Wl,--as-needed)
endif()
