# The floor of opening and saving a KDBX 4 file (the unavoidable work, written
# plainly), run beside our library by kdbx_database_bench.
if(TARGET zentrel_kdbx)
  if(TARGET pugixml::static)
    set(_floor_pugixml pugixml::static)
  else()
    set(_floor_pugixml pugixml::pugixml)
  endif()
  zentrel_add_bench(kdbx_floor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_floor.cpp
    LIBS zentrel_base PkgConfig::BOTAN ${_floor_pugixml} ZLIB::ZLIB)
endif()
