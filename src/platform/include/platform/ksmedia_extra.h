// Camera profile ids of <ksmedia.h> that MinGW-w64 12 lacks. Written to compile on top of
// MinGW-w64's <ksmedia.h> too (tools/wincheck EXTENDS).
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

DEFINE_GUID(KSCAMERAPROFILE_Legacy, 0xb4894d81, 0x62b7, 0x4eec, 0x87, 0x40, 0x80, 0x65, 0x8c, 0x4a,
            0x9d, 0x3e);
DEFINE_GUID(KSCAMERAPROFILE_HighFrameRate, 0x566e6113, 0x8c35, 0x48e7, 0xb8, 0x9f, 0xd2, 0x3f, 0xdc,
            0x12, 0x19, 0xdc);
