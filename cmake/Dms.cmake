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
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} dms_tests_support GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Sanitized code runs several times slower; the limits are only against hangs.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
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

# dms_proto(NAME target ROOT dir PROTOS a/b.proto ... [GRPC] [DEPS ...])
# Compiles PROTOS (paths relative to ROOT, which is the -I root) into ${CMAKE_BINARY_DIR}/gen/<path>.pb.{h,cc}
# (and .grpc.pb.{h,cc} with GRPC), so generated headers are included as "a/b.pb.h".
function(dms_proto)
  cmake_parse_arguments(A "GRPC" "NAME;ROOT" "PROTOS;DEPS;IMPORT_DIRS" ${ARGN})
  set(_gen ${CMAKE_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${_gen})
  set(_srcs)
  set(_incs -I ${A_ROOT})
  foreach(_i IN LISTS A_IMPORT_DIRS)
    list(APPEND _incs -I ${_i})
  endforeach()
  foreach(_p IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" _b ${_p})
    set(_out ${_gen}/${_b}.pb.cc ${_gen}/${_b}.pb.h)
    set(_args --cpp_out=${_gen})
    if(A_GRPC)
      list(APPEND _out ${_gen}/${_b}.grpc.pb.cc ${_gen}/${_b}.grpc.pb.h)
      list(APPEND _args --grpc_out=${_gen} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${_out}
      COMMAND protobuf::protoc ${_incs} ${_args} ${A_ROOT}/${_p}
      DEPENDS ${A_ROOT}/${_p} protobuf::protoc
      COMMENT "protoc ${_p}"
      VERBATIM)
    list(APPEND _srcs ${_gen}/${_b}.pb.cc)
    if(A_GRPC)
      list(APPEND _srcs ${_gen}/${_b}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${A_NAME} STATIC ${_srcs})
  # Generated code is not ours to warn about.
  target_compile_options(${A_NAME} PRIVATE -w)
  target_include_directories(${A_NAME} PUBLIC ${_gen})
  target_link_libraries(${A_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${A_DEPS})
endfunction()

# dms_fuzz(NAME n SOURCES ... [INSTRUMENTED ...] [DEPS ...] [REPLAY_DEPS ...] [OPTIONS ...] CORPUS dir)
# A fuzz target (SOURCES define LLVMFuzzerTestOneInput). Always: n_replay, built with the normal compiler, feeds
# every file of the committed CORPUS to the target once, as the ctest entry n_replay. With DMS_FUZZ (a clang build)
# also n, the libFuzzer binary for longer runs. INSTRUMENTED sources are compiled into the fuzzer so that it sees their
# branches; the replay links REPLAY_DEPS instead when given, else compiles them too.
function(dms_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;INSTRUMENTED;DEPS;REPLAY_DEPS;OPTIONS" ${ARGN})
  set(_r ${A_NAME}_replay)
  if(A_REPLAY_DEPS)
    add_executable(${_r} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${_r} PRIVATE ${A_REPLAY_DEPS} ${A_DEPS})
  else()
    add_executable(${_r} ${A_SOURCES} ${A_INSTRUMENTED} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${_r} PRIVATE ${A_DEPS})
  endif()
  target_include_directories(${_r} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${_r} PRIVATE ${A_OPTIONS})
  add_test(NAME ${_r} COMMAND ${_r} ${A_CORPUS})
  set_tests_properties(${_r} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(NOT DMS_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES} ${A_INSTRUMENTED})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${A_NAME} PRIVATE ${A_OPTIONS} -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()
