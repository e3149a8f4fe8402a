# Helpers shared by the package CMakeLists files.

# A small precompiled header with the heavy headers most packages use; every
# package library and test reuses it, so it is compiled once.
add_library(tarnvik_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tarnvik_pch PUBLIC fmt::fmt-header-only nlohmann_json::nlohmann_json)
set(TARNVIK_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <optional> <expected>
  <functional> <algorithm> <variant>
  <fmt/core.h> <nlohmann/json.hpp>)
target_precompile_headers(tarnvik_pch PRIVATE ${TARNVIK_PCH_HEADERS})

# The tests' precompiled header: the same, with GoogleTest and GoogleMock,
# which every test source includes.
if(TARNVIK_TESTS)
  add_library(tarnvik_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tarnvik_test_pch PUBLIC fmt::fmt-header-only nlohmann_json::nlohmann_json GTest::gmock)
  target_precompile_headers(tarnvik_test_pch PRIVATE ${TARNVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The unit tests that run longest (they start the language tools: Elixir,
# Node, Python, Go), as a first run measures them. ctest starts them first, so
# on a small machine none of them is still running alone at the end; later
# runs order every test by the times ctest saved.
set(TARNVIK_LONG_TESTS maestro validation)

# tarnvik_package(NAME <pkg> [DEPS <targets>...] [SOURCES <extra sources>...])
# Builds internal/<pkg> into the static library tarnvik_<pkg> from every .cpp
# beside the CMakeLists.txt, and its *_test.cpp files into the test <pkg>_test.
function(tarnvik_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${P_SOURCES})
  set(test_sources)
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(lib tarnvik_${P_NAME})
  set_property(GLOBAL APPEND PROPERTY TARNVIK_PACKAGES ${lib})
  add_library(${lib} STATIC ${lib_sources})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${lib} PUBLIC ${P_DEPS} fmt::fmt-header-only nlohmann_json::nlohmann_json)
  target_precompile_headers(${lib} REUSE_FROM tarnvik_pch)
  if(TARNVIK_TESTS AND test_sources)
    set(test ${P_NAME}_test)
    add_executable(${test} ${test_sources})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${test} REUSE_FROM tarnvik_test_pch)
    add_test(NAME ${P_NAME} COMMAND ${test})
    set_tests_properties(${P_NAME} PROPERTIES ENVIRONMENT "TARNVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(P_NAME IN_LIST TARNVIK_LONG_TESTS)
      set_tests_properties(${P_NAME} PROPERTIES COST 1000)
    endif()
  endif()
endfunction()

# tarnvik_embed(<target> NAMESPACE <ns> FUNCTION <fn> BASE <dir> FILES <files>...)
# Generates a source that builds the files into the binary and adds it to the
# target. The generated function returns a span of base::EmbeddedFile whose
# names are the paths relative to BASE.
function(tarnvik_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${target}_${E_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            -DBASE=${E_BASE} "-DFILES=${E_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_FUNCTION} into ${target}"
    VERBATIM)
  # The generated source is a library of its own: a source generated for the
  # target itself would wait for every library the target links (CMake orders
  # a target's custom commands after its dependencies), and the target's own
  # compile would wait for it.
  set(data ${target}_${E_FUNCTION})
  add_library(${data} STATIC ${out})
  target_include_directories(${data} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${data})
endfunction()

# tarnvik_link_all_packages(<target>...)
# Links each target with every package library. Called deferred, at the end of
# the configure step, when every package has added itself to the list.
function(tarnvik_link_all_packages)
  get_property(pkgs GLOBAL PROPERTY TARNVIK_PACKAGES)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE ${pkgs})
  endforeach()
endfunction()
