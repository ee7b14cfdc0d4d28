# Compiler settings shared by every target: warnings, ccache, sanitizers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # A fresh clone in another folder hits the cache of earlier builds: paths
  # under the checkout are hashed relative to it, the build folder itself is
  # not hashed, and precompiled headers are hashed by their content.
  set(VARN_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=25G
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${VARN_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VARN_CCACHE_LAUNCHER})
endif()

# lld links in a fraction of the time of ld.bfd (it comes with clang).
find_program(VARN_LLD ld.lld)
if(VARN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Line tables are all that tests, sanitizer reports and profiles need; full
# debug information doubles compile and link times. VARN_DEBUG_INFO=full
# brings it back for a debugger.
set(VARN_DEBUG_INFO "lines" CACHE STRING "Debug information: none, lines or full")
if(VARN_DEBUG_INFO STREQUAL "none")
  set(varn_g -g0)
elseif(VARN_DEBUG_INFO STREQUAL "lines")
  set(varn_g -g1)
elseif(VARN_DEBUG_INFO STREQUAL "full")
  set(varn_g -g)
else()
  message(FATAL_ERROR "VARN_DEBUG_INFO must be none, lines or full")
endif()
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
  string(APPEND CMAKE_${lang}_FLAGS_RELWITHDEBINFO " ${varn_g}")
  string(APPEND CMAKE_${lang}_FLAGS_DEBUG " ${varn_g}")
endforeach()
# Assertions stay on where asked (the sanitizer builds).
option(VARN_ASSERTIONS "Keep assert() on in optimised builds" OFF)
if(VARN_ASSERTIONS)
  foreach(lang C CXX)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_RELEASE "${CMAKE_${lang}_FLAGS_RELEASE}")
  endforeach()
endif()

add_compile_options(-Wall -Wextra)
# Source locations in error records and reports, and file names in debug
# information, read "probe/main.cpp", not the checkout's absolute path. The
# second map covers the relative paths ccache hands the compiler.
file(RELATIVE_PATH varn_rel_root ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" varn_rel_root "${varn_rel_root}")
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(varn_rel_root)
  add_compile_options(-ffile-prefix-map=${varn_rel_root}/=)
endif()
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

# Precompiled headers for the heavy ones: Asio (every coroutine and channel
# of the runtime sits on it), Beast with OpenSSL streams, and GoogleTest. Each
# target builds its own, since a precompiled header must be built with the
# target's own flags; a target takes them when several of its files include
# these headers.
option(VARN_PCH "Precompile Asio, Beast and GoogleTest headers" ON)
set(VARN_PCH_STD <chrono> <functional> <memory> <optional> <span> <string> <string_view>
  <utility> <variant> <vector>)
set(VARN_PCH_ASIO <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(VARN_PCH_BEAST <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
set(VARN_PCH_GTEST <gmock/gmock.h> <gtest/gtest.h>)

# varn_precompile(TARGET [ASIO] [BEAST] [GTEST])
function(varn_precompile target)
  if(NOT VARN_PCH)
    return()
  endif()
  cmake_parse_arguments(P "ASIO;BEAST;GTEST" "" "" ${ARGN})
  set(headers ${VARN_PCH_STD})
  if(P_ASIO OR P_BEAST)
    list(APPEND headers ${VARN_PCH_ASIO})
  endif()
  if(P_BEAST)
    list(APPEND headers ${VARN_PCH_BEAST})
  endif()
  if(P_GTEST)
    list(APPEND headers ${VARN_PCH_GTEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 does not treat a precompiled standard header as a system header
    # when it reports the known false -Warray-bounds and -Wrestrict findings
    # inside std::string: keep them visible, not fatal.
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=restrict
      -Wno-error=stringop-overflow -Wno-error=stringop-overread)
  endif()
endfunction()

# Tests and the machine's cores. CTest runs with -j at twice the cores (see
# scripts/test); a test that keeps a core busy asks for two of those slots, one
# that mostly waits on other processes (name servers, relays, proxies, peers)
# asks for one, so waiting tests run more at once than busy ones.
set(VARN_BUSY_TEST_SLOTS 2)

option(VARN_UNITY "Compile the sources of each target in batches" ON)
set(VARN_UNITY_BATCH 8 CACHE STRING "Sources per batch")
if(VARN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source is an included file, so g++ takes the
  # anonymous-namespace types in one for types of a header.
  add_compile_options(-Wno-subobject-linkage)
endif()

# varn_batch_sources(OUT_VAR TARGET SOURCE_DIR BINARY_DIR SOURCES...)
# Groups the .cpp sources of a target into files of VARN_UNITY_BATCH includes
# each, written into its build folder: a batch parses and instantiates the
# shared headers (Asio, Beast, GoogleTest, our templates) once instead of once
# per file, which more than halves compile times. The includes are relative to
# the checkout (which is on the include path), so a clone in another folder
# writes the same batch files and hits the compiler cache; a batch file is
# rewritten only when its list changes. Names with internal linkage must
# therefore differ between the files of one target.
function(varn_batch_sources out target source_dir binary_dir)
  set(result)
  set(content "")
  set(count 0)
  set(index 0)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${source_dir})
    if(NOT abs MATCHES "\\.cpp$")
      list(APPEND result ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VARN_UNITY_BATCH)
      set(batch ${binary_dir}/${target}_batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND result ${batch})
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(batch ${binary_dir}/${target}_batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND result ${batch})
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# varn_batch_targets(DIR): batches the sources of every library and program
# defined in DIR and below (called once, after all of them are defined).
function(varn_batch_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(done ${t} VARN_BATCHED)
    if(done OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources n)
    if(n LESS 2)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(binary_dir ${t} BINARY_DIR)
    varn_batch_sources(batched ${t} ${source_dir} ${binary_dir} ${sources})
    set_property(TARGET ${t} PROPERTY SOURCES ${batched})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    varn_batch_targets(${sub})
  endforeach()
endfunction()

# varn_add_test(NAME SOURCES... LIBS... LABELS AREA [WAITS] [COST N] [PCH ASIO|BEAST])
# One GoogleTest binary for an area; each of its tests is a CTest test. COST
# orders a fresh run (higher starts first); later runs use measured times.
# GoogleTest is precompiled for every test binary, Asio or Beast on request.
function(varn_add_test name)
  cmake_parse_arguments(T "WAITS" "COST" "SOURCES;LIBS;LABELS;PCH" ${ARGN})
  if(VARN_UNITY)
    varn_batch_sources(T_SOURCES ${name} ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR} ${T_SOURCES})
  endif()
  # Off the public relays and lookup services, whatever the shell says.
  add_executable(${name} ${T_SOURCES} ${VARN_ROOT}/tests/support/offline_services.cpp)
  set_target_properties(${name} PROPERTIES VARN_BATCHED ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # One label per binary, its area: a list would be split by the properties
  # below and shift every property after it.
  list(LENGTH T_LABELS n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "varn_add_test(${name}): give exactly one label, the area")
  endif()
  set(slots ${VARN_BUSY_TEST_SLOTS})
  if(T_WAITS)
    set(slots 1)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  # Listed when CTest runs, not after every link.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABELS} PROCESSORS ${slots} COST ${T_COST})
  # A precompiled header costs more to build than it saves one or two
  # batches.
  list(LENGTH T_SOURCES files)
  if(NOT VARN_UNITY OR files GREATER 2)
    varn_precompile(${name} GTEST ${T_PCH})
  endif()
  # Tests are not optimised beyond -O1: the code under test is in the
  # libraries.
  target_compile_options(${name} PRIVATE -O1)
endfunction()
