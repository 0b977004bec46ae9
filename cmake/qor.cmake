# Shared build settings for every qor target.

macro(qor_options)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  endif()
  option(QOR_WERROR "Treat warnings as errors" OFF)
  set(QOR_SANITIZE "" CACHE STRING "Sanitizers, e.g. address,undefined")

  add_compile_options(
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
    -ffp-contract=off)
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

# qor_test(name SRCS a_test.cc DEPS x y): one GoogleTest binary, registered with CTest.
function(qor_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QOR_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
