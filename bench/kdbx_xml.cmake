# The document stages of an open and a save in one process: loadXml against
# writeXml (and generateXml) at 10,000 to 200,000 entries.
if(TARGET zentrel_kdbx)
  zentrel_add_bench(kdbx_xml_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_xml_bench.cpp
    LIBS zentrel_kdbx Qt6::Core
    SMOKE --sizes=10000 --runs=1)
endif()
