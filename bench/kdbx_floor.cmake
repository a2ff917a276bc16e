# The floor of opening and saving a KDBX 4 file (the unavoidable work, written
# plainly), run beside our library by kdbx_database_bench. It parses with the
# same pugixml build as the library (compact layout): the floor measures the
# work left with the parser we use.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_floor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_floor.cpp
    LIBS zentrel_base PkgConfig::BOTAN zentrel_pugixml ZLIB::ZLIB
    RUN_BY kdbx_database_bench)
endif()
