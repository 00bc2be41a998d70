# Compile options for the project's own targets. Call sivrek_target_options(<target>) on every
# library, executable and test of the project; third-party code never gets them.

add_library(sivrek_options INTERFACE)
target_compile_options(sivrek_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(SIVREK_WERROR)
  target_compile_options(sivrek_options INTERFACE -Werror)
endif()
# Clang checks the annotated locks (platform/annotated_mutex.h): a guarded field touched without
# its lock, or a lock taken twice or not given back, fails the build.
if(SIVREK_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SIVREK_THREAD_SAFETY needs clang")
  endif()
  target_compile_options(sivrek_options INTERFACE -Wthread-safety -Werror=thread-safety)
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

# The public client header (include/sivrek/client.h): codes, items, results, sizes and identities.
# It depends on nothing, and every part of the project may read it.
add_library(sivrek_client INTERFACE)
target_include_directories(sivrek_client INTERFACE ${PROJECT_SOURCE_DIR}/include)

# Include folders follow the links between targets. A target's headers are included as
# "<folder>/<file>.h" ("device/usb_transport.h", "emulator/usb/usb_descriptors.h"), and a target
# sees the folders of the targets it links, and no others: each source folder is staged on its own
# under the build tree (a link to it), and only the targets of that folder publish the staged root.
# An include from a folder whose target is not linked does not compile.
function(sivrek_publish_folder target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^src/(.+)$")
    set(prefix ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^emulator/.+$")
    set(prefix ${rel})
  else()
    return()  # tools, tests and benchmarks publish nothing
  endif()
  string(REPLACE "/" "-" root_name ${rel})
  set(root ${CMAKE_BINARY_DIR}/include-of/${root_name})
  if(NOT EXISTS ${root}/${prefix})
    get_filename_component(parent ${root}/${prefix} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

function(sivrek_target_options target)
  target_link_libraries(${target} PRIVATE sivrek_options sivrek_sanitize)
  target_link_libraries(${target} PUBLIC sivrek_client)
  sivrek_publish_folder(${target})
endfunction()

# Adds a GoogleTest executable built from the given sources and registers its cases with CTest.
#   sivrek_add_test(<name> SOURCES <files...> LIBS <libraries...>)
function(sivrek_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  sivrek_target_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(SIVREK_WINE_TESTS)
    # A Windows build: the whole executable is one test, run under Wine in the run's session
    # (listing the cases would mean starting Wine at build time).
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    sivrek_wine_test(${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  endif()
endfunction()
