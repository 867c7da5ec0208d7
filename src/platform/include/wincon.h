// The console calls, as wincon.h gathers them on Windows.
#pragma once

#include <consoleapi.h>
#include <consoleapi2.h>
