# Writes the page scripts as wide string constants into one header (OUT), so that the program
# carries them without files beside it: cmake -DSCRIPTS=<folder> -DOUT=<header> -P this file.
# The build runs it whenever a script changes; tools/wincheck runs it for its compile.
set(PAGE_SCRIPTS
  resolution_bridge kResolutionBridgeScript
  stop_realtime kStopRealtimeScript
  escape_output kEscapeOutputScript
  stop_failed kStopFailedScript
  output_ready kOutputReadyScript)

set(text "// Generated from ${SCRIPTS}: the page scripts the desktop host runs.\n#pragma once\n")
list(LENGTH PAGE_SCRIPTS count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET PAGE_SCRIPTS ${i} file)
  list(GET PAGE_SCRIPTS ${j} name)
  file(READ "${SCRIPTS}/${file}.js" script)
  string(FIND "${script}" ")js\"" marker)
  if(NOT marker EQUAL -1)
    message(FATAL_ERROR "${file}.js holds the literal's end marker")
  endif()
  if(NOT script MATCHES "^[\t\n\r -~]*$")
    message(FATAL_ERROR "${file}.js holds other characters than printable ASCII")
  endif()
  string(APPEND text "\ninline constexpr wchar_t ${name}[] = LR\"js(${script})js\";\n")
endforeach()

file(WRITE "${OUT}" "${text}")
