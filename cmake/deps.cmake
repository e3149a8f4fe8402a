# The libraries the packages link, as targets deps::<name>. A target with the
# property TARNVIK_STATIC_DEPS set (the program) links their static archives,
# so starting it maps no shared library but the C library's: every one of
# them costs start-up time and memory in the dynamic loader. Every other
# target (the tests, the benchmarks) links the shared libraries.

# tarnvik_dependency(<name> SHARED <targets or libraries>... STATIC <archive file names>...)
function(tarnvik_dependency name)
  cmake_parse_arguments(D "" "" "SHARED;STATIC" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(static_pick "$<BOOL:$<TARGET_PROPERTY:TARNVIK_STATIC_DEPS>>")
  foreach(item ${D_SHARED})
    target_link_libraries(${name} INTERFACE "$<$<NOT:${static_pick}>:${item}>")
  endforeach()
  foreach(item ${D_STATIC})
    if(item MATCHES "\\.a$")
      string(MAKE_C_IDENTIFIER "TARNVIK_ARCHIVE_${item}" var)
      find_library(${var} NAMES ${item} REQUIRED)
      set(item ${${var}})
    endif()
    target_link_libraries(${name} INTERFACE "$<${static_pick}:${item}>")
  endforeach()
endfunction()

tarnvik_dependency(deps::yaml-cpp SHARED yaml-cpp STATIC libyaml-cpp.a)
# RE2 by its library alone: its pkg-config flags carry -pthread, which would
# set the shared precompiled header aside.
tarnvik_dependency(deps::re2 SHARED ${RE2_LINK_LIBRARIES} STATIC libre2.a Threads::Threads)
# libedit's histedit.h lies in the default include path, so only its library
# is named; its archive needs the terminal database and libbsd's.
tarnvik_dependency(deps::edit SHARED edit STATIC libedit.a libtinfo.a libbsd.a libmd.a)
tarnvik_dependency(deps::crypto SHARED OpenSSL::Crypto STATIC libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
tarnvik_dependency(deps::ssl SHARED OpenSSL::SSL OpenSSL::Crypto STATIC libssl.a libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
