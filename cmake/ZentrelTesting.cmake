include(GoogleTest)
# The check of the batches' file-local names (below) is a Python script.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Test sources compile in batches: each batch is one translation unit that
# includes several test sources, so the headers they share (Qt, QCoro,
# GoogleTest, the test rigs) are parsed and their inline code generated once
# per batch instead of once per source (a batch of the application's tests
# spends about 10 s on what its sources share and 2-3 s on each of them: a
# source on its own costs five times its share of a batch). The batch files
# name the sources relative to the checkout, so that the compiler cache
# serves them to any clone. 1 compiles every source on its own.
set(ZENTREL_TEST_BATCH_SIZE 8 CACHE STRING "Test sources per compiled batch (1: no batches)")
# ZENTREL_TEST_BATCH_EXCLUDE, where a directory sets it: sources (relative to
# the checkout) that compile on their own.

# zentrel_test_batches(<name> <out-var> <source>...): the sources to compile
# for test executable <name>: the batch files, then every source that is not
# batched (headers, excluded sources).
function(zentrel_test_batches name out)
  set(_batched)
  set(_rest)
  foreach(_src IN LISTS ARGN)
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    if(_abs MATCHES "\\.cpp$" AND NOT _rel MATCHES "^\\.\\." AND NOT _rel IN_LIST ZENTREL_TEST_BATCH_EXCLUDE)
      list(APPEND _batched ${_rel})
    else()
      list(APPEND _rest ${_src})
    endif()
  endforeach()
  list(LENGTH _batched _count)
  if(ZENTREL_TEST_BATCH_SIZE LESS_EQUAL 1 OR _count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_files)
  set(_index 0)
  set(_content "")
  set(_in_batch 0)
  foreach(_rel IN LISTS _batched)
    string(APPEND _content "#include \"${_rel}\"\n")
    math(EXPR _in_batch "${_in_batch} + 1")
    if(_in_batch EQUAL ZENTREL_TEST_BATCH_SIZE)
      set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${_index}.cpp)
      file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: test sources compiled together.\n${_content}")
      list(APPEND _files ${_file})
      math(EXPR _index "${_index} + 1")
      set(_content "")
      set(_in_batch 0)
    endif()
  endforeach()
  if(_in_batch GREATER 0)
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${_index}.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: test sources compiled together.\n${_content}")
    list(APPEND _files ${_file})
  endif()
  # The sources of a batch share one scope: a file-local name defined by two
  # of them would be one overload set, and a call could bind to the other
  # file's helper without a word. The build fails on any such name; the check
  # runs again whenever a batched source changes.
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/local_names.stamp)
  list(TRANSFORM _batched PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _batched_paths)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/batch_local_names.py
      ${PROJECT_SOURCE_DIR} ${_stamp} ${_files}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/batch_local_names.py ${_batched_paths} ${_files}
    COMMENT "Checking that the batches of ${name} share no file-local name"
    VERBATIM)
  # Editing a source recompiles its batch (the compiler's dependency file
  # lists it); adding or removing one reconfigures through the callers' globs.
  set(${out} ${_files} ${_stamp} ${_rest} PARENT_SCOPE)
endfunction()

# zentrel_add_test(<name> LABEL <label>... [GUI] SOURCES ... LIBS ...)
# One GoogleTest executable; every test case is registered with ctest under
# the given label. GUI tests get a QApplication on the offscreen platform,
# the others a QCoreApplication.
function(zentrel_add_test name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT" "LABEL;SOURCES;LIBS;ENV" ${ARGN})
  zentrel_test_batches(${name} _sources ${ARG_SOURCES})
  add_executable(${name} ${_sources})
  # The batch files include the sources by their path in the checkout. A
  # source included into a batch counts as a header to the compiler, which
  # would then warn of every lambda of its anonymous namespace kept in a
  # coroutine frame of a template (as if several files could see it).
  target_compile_options(${name} PRIVATE -iquote ${PROJECT_SOURCE_DIR} -Wno-subobject-linkage)
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE zentrel_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE zentrel_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  # The shared precompiled headers need Qt Core and QCoro, which every
  # library of ours brings.
  set(_ours zentrel_base zentrel_http zentrel_kdbx zentrel_plugins zentrel_cloud_shared tavro_client zentrel_app)
  set(_reuse OFF)
  foreach(_lib IN LISTS ARG_LIBS)
    if(_lib IN_LIST _ours)
      set(_reuse ON)
    endif()
  endforeach()
  if(zentrel_app IN_LIST ARG_LIBS)
    # Their set holds Qt Test's headers, which most of them use: every one
    # links Qt Test so that its definitions match and the set is used.
    target_link_libraries(${name} PRIVATE Qt6::Test)
    target_precompile_headers(${name} REUSE_FROM zentrel_test_pch_app)
  elseif(_reuse)
    target_precompile_headers(${name} REUSE_FROM zentrel_test_pch)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  list(GET ARG_LABEL 0 _label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    # Test names carry the suite's parameter names (or indices), never the
    # printed bytes of a parameter value.
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${_label} TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}")
  # More labels: the discovery script cannot carry a list, so a script of
  # our own gives every discovered test all of them.
  list(LENGTH ARG_LABEL _count)
  if(_count GREATER 1)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script}
      "foreach(_test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${ARG_LABEL}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()
