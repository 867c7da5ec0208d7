// Media Foundation transform attributes (the subset the system uses).
#pragma once

#include <mfobjects.h>

// The class id of the object an activation object creates (GUID).
DEFINE_GUID(MFT_TRANSFORM_CLSID_Attribute, 0x6821c42b, 0x65a4, 0x4e82, 0x99, 0xbc, 0x9a, 0x88, 0x20,
            0x5e, 0xcd, 0x0c);
