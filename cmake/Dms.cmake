# Unit helpers. A unit in folder a/b/c builds the target dms_a_b_c; tests use dms_test.

# dms_unit_name(<out>) : target name for the current source folder.
function(dms_unit_name out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _name "${_rel}")
  set(${out} "dms_${_name}" PARENT_SCOPE)
endfunction()

# dms_library([NAME n] SOURCES ... [DEPS ...]) : the folder's library; header-only when no sources.
function(dms_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_NAME)
    set(_t ${A_NAME})
  else()
    dms_unit_name(_t)
  endif()
  if(A_SOURCES)
    add_library(${_t} STATIC ${A_SOURCES})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${_t} PUBLIC ${A_DEPS})
  else()
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${_t} INTERFACE ${A_DEPS})
  endif()
endfunction()

# dms_test(NAME n SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]) : one gtest binary, one ctest entry.
function(dms_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# dms_bench(NAME n SOURCES ... [DEPS ...]) : a Google Benchmark binary (not run by ctest).
function(dms_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark_main)
endfunction()
