# add_subdirectory for each child folder of DIR, in name order, so a new module only needs its
# own CMakeLists.txt. A child folder without one is a mistake, not a module to skip.
function(tarn_add_subdirs dir)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${dir}/${child}" OR child IN_LIST A_EXCLUDE)
      continue()
    endif()
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      message(FATAL_ERROR "${dir}/${child} has no CMakeLists.txt")
    endif()
    add_subdirectory("${dir}/${child}")
  endforeach()
endfunction()

# tarn_test(NAME SOURCES... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; its tests are registered with CTest one by one. A listed source
# that does not exist stops the configure step, so no test goes missing without a word.
function(tarn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "tarn_test(${name}): no SOURCES")
  endif()
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "tarn_test(${name}): source ${src} does not exist")
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tarn_target_defaults(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# tarn_module(NAME [HEADER_ONLY] DEPS ...): a static library from every .cpp in the current
# directory (main.cpp excluded). A module without sources is an error unless it says
# HEADER_ONLY, which makes it an interface library.
function(tarn_module name)
  cmake_parse_arguments(M "HEADER_ONLY" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(M_HEADER_ONLY)
    if(srcs)
      message(FATAL_ERROR "tarn_module(${name}): HEADER_ONLY, yet it has sources: ${srcs}")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  if(NOT srcs)
    message(FATAL_ERROR "tarn_module(${name}): no .cpp in ${CMAKE_CURRENT_SOURCE_DIR} (say HEADER_ONLY if that is meant)")
  endif()
  add_library(${name} STATIC ${srcs})
  tarn_target_defaults(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# tarn_proto_library(NAME PROTO file ROOT dir GRPC target): C++ classes and gRPC stubs from
# PROTO (named relative to ROOT, as its imports are), linked with the grpc++ target GRPC.
# Generated code is built without the project's warnings and included as a system header, so
# -Werror in our own targets does not trip over it.
function(tarn_proto_library name)
  cmake_parse_arguments(P "" "PROTO;ROOT;GRPC" "" ${ARGN})
  find_package(Protobuf REQUIRED)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(RELATIVE_PATH rel "${P_ROOT}" "${P_PROTO}")
  string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
  set(gen_files "${gen_dir}/${stem}.pb.cc" "${gen_dir}/${stem}.pb.h"
    "${gen_dir}/${stem}.grpc.pb.cc" "${gen_dir}/${stem}.grpc.pb.h")
  add_custom_command(
    OUTPUT ${gen_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${gen_dir}"
    COMMAND protobuf::protoc --proto_path=${P_ROOT} --cpp_out=${gen_dir} --grpc_out=${gen_dir}
      --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${P_PROTO}
    DEPENDS ${P_PROTO}
    COMMENT "Generating C++ from ${rel}"
    VERBATIM)
  add_library(${name} STATIC ${gen_files})
  target_include_directories(${name} SYSTEM PUBLIC "${gen_dir}")
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${P_GRPC})
endfunction()
