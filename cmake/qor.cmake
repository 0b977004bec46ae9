# Shared build settings for every qor target.

macro(qor_options)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  endif()
  # Debug information of level 1 (functions and line tables): backtraces and profiles
  # keep their source lines, and compiling takes about half as long as with full -g.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
  option(QOR_WERROR "Treat warnings as errors" OFF)
  set(QOR_SANITIZE "" CACHE STRING "Sanitizers, e.g. address,undefined")
  # The tests and benchmarks need packages that building the program does not:
  # AUTO builds them when those are installed, ON requires them, OFF leaves them out.
  set(QOR_TESTS AUTO CACHE STRING "Build the tests: AUTO, ON or OFF")
  set(QOR_BENCH AUTO CACHE STRING "Build the benchmarks: AUTO, ON or OFF")

  add_compile_options(
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
    -ffp-contract=off)
  # Position-dependent executables: a process start has no relocations to
  # apply to the program's own code and data.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
  # One section per function, so that the program's link can lay out the
  # start-up path together (src/startup_order.txt).
  add_compile_options(-ffunction-sections)
  if(QOR_WERROR)
    add_compile_options(-Werror)
  endif()
  if(QOR_SANITIZE)
    add_compile_options(-fsanitize=${QOR_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QOR_SANITIZE})
  endif()

  # Static archives of the Debian packages: starting the program should cost
  # little more than starting an empty one.
  find_path(QOR_RAPIDJSON_INCLUDE rapidjson/reader.h REQUIRED)
  find_library(QOR_RE2_LIB NAMES libre2.a re2 REQUIRED)
  find_library(QOR_NETTLE_LIB NAMES libnettle.a nettle REQUIRED)
  find_library(QOR_UTF8PROC_LIB NAMES libutf8proc.a utf8proc REQUIRED)
  find_package(Threads REQUIRED)
endmacro()

# qor_library(name SRCS a.cc b.cc DEPS x y)
function(qor_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qor_find_test_tools(): sets QOR_BUILD_TESTS and QOR_BUILD_BENCH from QOR_TESTS and
# QOR_BENCH and what is installed. The tests need GoogleTest/GMock, cpp-httplib
# (loopback fake services) and python3 (transcript runner); the benchmarks Google
# Benchmark.
macro(qor_find_test_tools)
  set(QOR_BUILD_TESTS OFF)
  if(QOR_TESTS STREQUAL "AUTO")
    find_package(GTest QUIET)
    find_library(QOR_HTTPLIB_LIB cpp-httplib)
    find_program(QOR_PYTHON3 python3)
    if(GTest_FOUND AND QOR_HTTPLIB_LIB AND QOR_PYTHON3)
      set(QOR_BUILD_TESTS ON)
    else()
      message(STATUS "Tests left out: scripts/bootstrap test installs what they need")
    endif()
  elseif(QOR_TESTS)
    find_package(GTest REQUIRED)
    find_library(QOR_HTTPLIB_LIB cpp-httplib REQUIRED)
    find_program(QOR_PYTHON3 python3 REQUIRED)
    set(QOR_BUILD_TESTS ON)
  endif()

  set(QOR_BUILD_BENCH OFF)
  if(QOR_BENCH STREQUAL "AUTO")
    find_package(benchmark QUIET)
    if(benchmark_FOUND)
      set(QOR_BUILD_BENCH ON)
    else()
      message(STATUS "Benchmarks left out: scripts/bootstrap bench installs what they need")
    endif()
  elseif(QOR_BENCH)
    find_package(benchmark REQUIRED)
    set(QOR_BUILD_BENCH ON)
  endif()
endmacro()

# qor_test(name SRCS a_test.cc DEPS x y [HTTPLIB] [SERIAL]): one GoogleTest binary,
# registered with CTest; left out of the build when the tests are. HTTPLIB links cpp-httplib
# for loopback fake services; SERIAL marks heavy multi-process tests that CTest runs alone.
function(qor_test name)
  cmake_parse_arguments(ARG "HTTPLIB;SERIAL" "" "SRCS;DEPS" ${ARGN})
  if(NOT QOR_BUILD_TESTS)
    # Declared but never built or registered, so that settings made on the target
    # after this call still apply.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SRCS})
    return()
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_HTTPLIB)
    # cpp-httplib is a compiled library; its header must see the feature macros it
    # was built with.
    target_link_libraries(${name} PRIVATE ${QOR_HTTPLIB_LIB} Threads::Threads)
    target_compile_definitions(${name} PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT
                               CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
  endif()
  include(GoogleTest)
  set(serial "")
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QOR_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}" ${serial})
endfunction()
