// WRL's class flags, as the Callback objects of wrl/event.h are classic COM objects.
#pragma once

#include <wrl/client.h>

namespace Microsoft {
namespace WRL {

enum RuntimeClassType {
    WinRt = 0x0001,
    ClassicCom = 0x0002,
    WinRtClassicComMix = WinRt | ClassicCom,
    InhibitWeakReference = 0x0004,
    Delegate = ClassicCom,
};

template <unsigned int flags>
struct RuntimeClassFlags {
    static const unsigned int value = flags;
};

}  // namespace WRL
}  // namespace Microsoft
