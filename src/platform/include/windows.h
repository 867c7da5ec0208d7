// The Windows API subset of the Linux stand-in.
#pragma once

#include <platform/wintypes.h>
#include <winerror.h>
#include <guiddef.h>
#include <winbase.h>
#include <wincon.h>
#include <libloaderapi.h>
#include <winreg.h>
#include <windef.h>
#include <winuser.h>
#include <wingdi.h>
#include <winver.h>
#ifndef WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <shellapi.h>
#include <wincrypt.h>
#endif
