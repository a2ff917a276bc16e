# Opening and saving generated databases of 1,000 to 50,000 entries, side by side with keepassxc-cli.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_database_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_database_bench.cpp
    LIBS zentrel_kdbx Qt6::Core)
endif()
