# Opening and saving generated databases of 1,000 to 50,000 entries, side by
# side with keepassxc-cli and the floor program. Files are read and written
# through the application's local file source.
if(TARGET zentrel_kdbx AND TARGET zentrel_app)
  zentrel_add_bench(kdbx_database_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdbx_database_bench.cpp
    LIBS zentrel_app zentrel_kdbx Qt6::Core
    SMOKE --sizes=1000 --runs=1)
  # Only the libraries the linked code uses are loaded: the measured children
  # start no faster or slower than the code they run.
  target_link_options(kdbx_database_bench PRIVATE -Wl,--as-needed)
  # Run beside the floor program (defined with it, in kdbx_floor.cmake).
  add_dependencies(kdbx_database_bench kdbx_floor)
endif()
