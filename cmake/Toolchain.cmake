# Compiler settings shared by every target: warnings, ccache, sanitizers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# Source locations in error records and reports read "probe/main.cpp", not
# the checkout's absolute path.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(VARN_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Coroutine frames and Asio trip this one without a real fault.
  add_compile_options(-Wno-unused-private-field)
  # std::source_location for clang 14 on libstdc++ 12.
  add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/source_location_compat.hpp")
endif()

if(VARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VARN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VARN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VARN_SANITIZE must be empty, address or thread")
endif()

if(VARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARN_FUZZ needs clang")
  endif()
  # clang 14 cannot emit coroutine frames with both the fuzzer coverage and the
  # "function" check ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Asio: no deprecated interfaces, and Boost.System header-only.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

# varn_add_test(NAME SOURCES... LIBS ...): one GoogleTest binary registered with CTest.
function(varn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  target_link_libraries(${name} PRIVATE GTest::gmock)
endfunction()

# varn_glob_tests(LIBS ...): one test binary per *_test.cpp in the current
# folder, named after the file, so an area's tests build and fail on their own.
function(varn_glob_tests)
  cmake_parse_arguments(T "" "LABEL" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    if(TARGET ${name})
      # Another area has a test of the same name: prefix this one with its area.
      set(name ${T_LABEL}_${name})
    endif()
    varn_add_test(${name} SOURCES ${source} LIBS ${T_LIBS} LABELS ${T_LABEL})
  endforeach()
endfunction()
