// Kernel-streaming media ids: audio sub-formats, pin names and camera profiles.
#pragma once

#include <ks.h>
#include <mmreg.h>

DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00,
            0x38, 0x9b, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa,
            0x00, 0x38, 0x9b, 0x71);

// The category of a video capture stream.
DEFINE_GUID(PINNAME_VIDEO_CAPTURE, 0xfb6c4281, 0x0353, 0x11d1, 0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc,
            0x16, 0xba);

// Camera profile ids that MinGW-w64 12 lacks are kept apart for the Windows compile check.
#include <platform/ksmedia_extra.h>
