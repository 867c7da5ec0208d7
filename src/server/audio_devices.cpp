#include "audio_devices.h"

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include <winrt/base.h>

#include "helpers.h"

std::vector<AudioDeviceInfo> ListAudioDevices() {
    std::vector<AudioDeviceInfo> devices;
    EnsureComInitialized();

    winrt::com_ptr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(enumerator.put())))) {
        return devices;
    }

    std::wstring default_id;
    bool have_default = false;
    {
        winrt::com_ptr<IMMDevice> endpoint;
        if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, endpoint.put()))) {
            LPWSTR id = nullptr;
            if (SUCCEEDED(endpoint->GetId(&id)) && id) {
                default_id = id;
                have_default = true;
            }
            CoTaskMemFree(id);
        }
    }

    winrt::com_ptr<IMMDeviceCollection> collection;
    UINT count = 0;
    if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put())) ||
        FAILED(collection->GetCount(&count))) {
        return devices;
    }

    for (UINT i = 0; i < count; ++i) {
        winrt::com_ptr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.put())))
            continue;
        LPWSTR raw_id = nullptr;
        if (FAILED(device->GetId(&raw_id)) || !raw_id) {
            CoTaskMemFree(raw_id);
            continue;
        }
        std::wstring id(raw_id);
        CoTaskMemFree(raw_id);

        AudioDeviceInfo info;
        info.id = WideToUtf8(id);
        info.is_default = have_default && id == default_id;

        winrt::com_ptr<IPropertyStore> store;
        if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.put()))) {
            PROPVARIANT value;
            PropVariantInit(&value);
            if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) &&
                value.vt == VT_LPWSTR && value.pwszVal) {
                info.name = WideToUtf8(value.pwszVal);
            }
            PropVariantClear(&value);
        }
        devices.push_back(std::move(info));
    }
    return devices;
}
