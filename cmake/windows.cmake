# The Windows build's include path and third-party settings (MinGW-w64 cross build).
#
# The same include path as tools/wincheck's: the product folders, then the stand-in's headers for
# what MinGW-w64 lacks (tools/wincheck's EXTRA_HEADERS and EXTENDS), then MinGW-w64's own headers,
# then the third-party headers of the Linux build (-idirafter, so that no Linux header can stand
# in for a Windows one). spdlog and fmt are used header-only: Debian has no Windows build of them.
set(TALMOX_WIN_HEADERS ${CMAKE_BINARY_DIR}/win-headers)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/wincheck --headers ${TALMOX_WIN_HEADERS}
                RESULT_VARIABLE TALMOX_WIN_HEADERS_RESULT)
if(NOT TALMOX_WIN_HEADERS_RESULT EQUAL 0)
  message(FATAL_ERROR "tools/wincheck --headers failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/wincheck)

include_directories(${TALMOX_WIN_HEADERS}/extra)
add_compile_options(-idirafter ${TALMOX_WIN_HEADERS}/libs)
add_compile_definitions(FMT_HEADER_ONLY SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)

add_library(mingw_guids STATIC ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-guids.cpp)
