include(GoogleTest)

# zentrel_add_test(<name> LABEL <label>... [GUI] SOURCES ... LIBS ...)
# One GoogleTest executable; every test case is registered with ctest under
# the given label. GUI tests get a QApplication on the offscreen platform,
# the others a QCoreApplication.
function(zentrel_add_test name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT" "LABEL;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE zentrel_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE zentrel_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  # The shared precompiled headers need Qt Core and QCoro, which every
  # library of ours brings.
  set(_ours zentrel_base zentrel_kdbx zentrel_plugins zentrel_cloud_shared tavro_client zentrel_app)
  set(_reuse OFF)
  foreach(_lib IN LISTS ARG_LIBS)
    if(_lib IN_LIST _ours)
      set(_reuse ON)
    endif()
  endforeach()
  if(zentrel_app IN_LIST ARG_LIBS)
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
