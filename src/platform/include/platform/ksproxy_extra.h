// The interface id of IKsControl for __uuidof, which MinGW-w64 12's <ks.h> and <ksproxy.h> lack.
// Written to compile on top of MinGW-w64's <ksproxy.h> too (tools/wincheck EXTENDS).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ks.h>
#include <ksproxy.h>

__CRT_UUID_DECL(IKsControl, 0x28f54685, 0x06fd, 0x11d2, 0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31,
                0x96);
