# Reading and saving a 10,000-entry database.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_database_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_database_bench.cpp
    LIBS zentrel_kdbx Qt6::Core)
endif()
