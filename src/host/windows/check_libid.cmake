# Fails when the LIBID of the built type library differs from the library's uuid in the IDL
# (widl has written a wrong LIBID before).
#   cmake -DIDL=<file.idl> -DTLB=<file.tlb> -DWINEDUMP=<winedump> -P check_libid.cmake
file(READ ${IDL} idl_text)
string(REGEX MATCH "uuid\\(([0-9A-Fa-f-]+)\\)[^]]*\\][ \t\r\n]*library" match "${idl_text}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "no library uuid found in ${IDL}")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" expected)
execute_process(COMMAND ${WINEDUMP} ${TLB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "winedump failed on ${TLB}")
endif()
string(REGEX MATCH "GuidEntry 0 {[ \t\r\n]*guid = {([0-9a-f-]+)}" match "${dump}")
set(built "${CMAKE_MATCH_1}")
if(NOT built STREQUAL expected)
  message(FATAL_ERROR "the type library's LIBID is {${built}}, the IDL's {${expected}}")
endif()
message(STATUS "type library LIBID {${built}} matches the IDL")
