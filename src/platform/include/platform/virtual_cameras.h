// The live software cameras of the current user, as the stand-in's MFCreateVirtualCamera keeps
// them: one entry per started camera in the runtime folder, held by the process that started it
// and gone when that process removes the camera, releases it or exits.
//
// IMFVirtualCamera::Start fails with REGDB_E_CLASSNOTREG (0x80040154) when the source id has no
// registered library (the default value of Software\Classes\CLSID\<source id>\InprocServer32,
// current user first, then local machine), and with MF_E_INVALIDREQUEST (0xC00D36B2) while another
// live process holds a camera with the same source id.
// Failures: platform::InjectFault (<platform/faults.h>) with the names "MFCreateVirtualCamera",
// "IMFVirtualCamera::Start", "IMFVirtualCamera::Remove".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct LiveVirtualCamera {
    std::wstring source_id;
    std::wstring friendly_name;
    std::wstring symbolic_link;  // as device enumeration gives it
    uint32_t process_id = 0;     // of the process that started it
};

// Every live camera of the current user, of all processes, in the order they started.
std::vector<LiveVirtualCamera> ListLiveVirtualCameras();

}  // namespace platform
