# Compile options for the project's own targets. Call sivrek_target_options(<target>) on every
# library, executable and test of the project; third-party code never gets them.

add_library(sivrek_options INTERFACE)
target_compile_options(sivrek_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(SIVREK_WERROR)
  target_compile_options(sivrek_options INTERFACE -Werror)
endif()

add_library(sivrek_sanitize INTERFACE)
if(SIVREK_SANITIZE STREQUAL "address")
  target_compile_options(sivrek_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(sivrek_sanitize INTERFACE -fsanitize=address,undefined)
elseif(SIVREK_SANITIZE STREQUAL "thread")
  target_compile_options(sivrek_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sivrek_sanitize INTERFACE -fsanitize=thread)
elseif(NOT SIVREK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SIVREK_SANITIZE must be empty, address or thread")
endif()

function(sivrek_target_options target)
  target_link_libraries(${target} PRIVATE sivrek_options sivrek_sanitize)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Adds a GoogleTest executable built from the given sources and registers its cases with CTest.
#   sivrek_add_test(<name> SOURCES <files...> LIBS <libraries...>)
function(sivrek_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  sivrek_target_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
