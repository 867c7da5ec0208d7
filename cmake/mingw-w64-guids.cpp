// The GUIDs of the stand-in's additions to MinGW-w64's headers (tools/wincheck EXTENDS): the
// Windows SDK's import libraries (mfuuid.lib, ksguid.lib) define them, MinGW-w64 12's do not.
// Defined here once for the MinGW-w64 build.
#include <initguid.h>

#include <windows.h>
#include <mfidl.h>
#include <ksmedia.h>
#include <wincodec.h>
