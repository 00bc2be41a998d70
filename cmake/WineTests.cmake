# Tests of a Windows build (mingw-w64 on Linux), run under Wine.
#
# GoogleTest is built for the target from the sources Debian ships (/usr/src/googletest). Every
# test runs through tests/windows/wine/run.sh (the cross-compiling emulator), inside one Wine
# session of a fresh prefix that the fixture "wine_session" sets up once per CTest run and ends
# after the last test: sivrek_wine_test() and sivrek_add_test() put each test in it.

set(SIVREK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${SIVREK_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${SIVREK_GOOGLETEST_SOURCE}: "
                      "run scripts/install-deps (Debian's googletest package)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${SIVREK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

find_program(SIVREK_WINE wine)
find_program(SIVREK_WINESERVER wineserver)
if(NOT SIVREK_WINE OR NOT SIVREK_WINESERVER)
  message(WARNING "wine or wineserver not found: the Windows tests will fail "
                  "(scripts/install-deps installs Wine)")
endif()

# Where the session's prefix lives, and the settings every Wine process of the run shares.
set(SIVREK_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
configure_file(${PROJECT_SOURCE_DIR}/tests/windows/wine/wine_env.sh.in
               ${SIVREK_WINE_DIR}/wine_env.sh @ONLY)
set(SIVREK_WINE_RUN ${PROJECT_SOURCE_DIR}/tests/windows/wine/run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SIVREK_WINE_RUN};${SIVREK_WINE_DIR}/wine_env.sh)
set(SIVREK_WINE_TESTS ON)

# Puts tests into the run's Wine session.
function(sivrek_wine_test)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_session)
endfunction()
