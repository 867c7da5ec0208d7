// Software cameras: MFCreateVirtualCamera and IMFVirtualCamera over the user's camera frame
// server (frame_server/frame_server.cpp), which loads and drives each started camera's media
// source; the list of live cameras is the server's.
#include "frame_server_link.h"
#include "mf_internal.h"

#include <mferror.h>
#include <mfvirtualcamera.h>
#include <platform/faults.h>
#include <platform/virtual_cameras.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

using frameserver::Message;
using frameserver::Reader;
using frameserver::ServerLink;
using frameserver::Writer;

// A software camera: started, it is a camera of the user's frame server, held by this object's
// connection to it; the camera ends with the connection (Remove, the last release, the end of
// this process).
class VirtualCamera : public AttributesImpl<ComObject<IMFVirtualCamera>> {
  public:
    VirtualCamera(std::wstring name, std::wstring source_id)
        : name_(std::move(name)), source_id_(std::move(source_id)) {}

    STDMETHODIMP AddDeviceSourceInfo(LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddProperty(const DEVPROPKEY*, DEVPROPTYPE, const BYTE*, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP AddRegistryEntry(LPCWSTR, LPCWSTR, DWORD, const BYTE*, ULONG) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP Start(IMFAsyncCallback* callback) override {
        if (auto code = CheckFault("IMFVirtualCamera::Start"))
            return static_cast<HRESULT>(*code);
        if (callback)
            return E_NOTIMPL;  // the stand-in starts synchronously only
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        if (link_ && !link_->closed())
            return S_OK;
        link_.reset();
        HRESULT hr = S_OK;
        auto link = ServerLink::Connect(true, &hr);
        if (!link)
            return hr;
        Writer request(Message::StartCamera);
        request.Text(source_id_);
        request.Text(name_);
        std::string reply;
        hr = link->Call(request, &reply);
        if (FAILED(hr))
            return hr;
        // A started camera's attributes name its device, as enumeration gives it.
        Reader answer(reply);
        answer.Hr();
        std::wstring device = answer.Text();
        hr = SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, device.c_str());
        if (SUCCEEDED(hr))
            link_ = std::move(link);
        return hr;
    }

    STDMETHODIMP Stop() override {
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        return WithdrawLocked();
    }

    STDMETHODIMP Remove() override {
        if (auto code = CheckFault("IMFVirtualCamera::Remove"))
            return static_cast<HRESULT>(*code);
        // A call into the frame server's camera: the calling thread needs COM.
        if (!ComInitializedOnThisThread())
            return CO_E_NOTINITIALIZED;
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        closed_ = true;
        return WithdrawLocked();
    }

    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override {
        if (source)
            *source = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SendCameraProperty(REFGUID, ULONG, ULONG, void*, ULONG, void*, ULONG,
                                    ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateSyncEvent(REFGUID, ULONG, ULONG, HANDLE,
                                 IMFCameraSyncObject** object) override {
        if (object)
            *object = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateSyncSemaphore(REFGUID, ULONG, ULONG, HANDLE, LONG,
                                     IMFCameraSyncObject** object) override {
        if (object)
            *object = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP Shutdown() override {
        std::lock_guard lock(mutex_);
        WithdrawLocked();
        closed_ = true;
        return S_OK;
    }

  protected:
    // A session camera ends with its last reference.
    ~VirtualCamera() override { WithdrawLocked(); }

  private:
    // Takes the camera out of the frame server; the server's answer, or kServerGone when it has
    // ended since the start.
    HRESULT WithdrawLocked() {
        if (!link_)
            return S_OK;
        Writer request(Message::RemoveCamera);
        HRESULT hr = link_->Call(request);
        link_.reset();
        return hr;
    }

    const std::wstring name_;
    const std::wstring source_id_;
    std::mutex mutex_;
    bool closed_ = false;  // removed or shut down
    std::shared_ptr<ServerLink> link_;
};

}  // namespace

std::vector<LiveVirtualCamera> ListLiveVirtualCameras() {
    std::vector<LiveVirtualCamera> cameras;
    HRESULT hr = S_OK;
    auto link = ServerLink::Connect(false, &hr);
    if (!link)
        return cameras;
    Writer request(Message::ListCameras);
    std::string reply;
    if (FAILED(link->Call(request, &reply)))
        return cameras;
    Reader answer(reply);
    answer.Hr();
    uint32_t count = answer.U32();
    for (uint32_t i = 0; i < count && answer.ok(); ++i) {
        LiveVirtualCamera camera;
        camera.source_id = answer.Text();
        camera.friendly_name = answer.Text();
        camera.symbolic_link = answer.Text();
        camera.process_id = answer.U32();
        if (answer.ok())
            cameras.push_back(std::move(camera));
    }
    return cameras;
}

}  // namespace platform

using namespace platform;

HRESULT WINAPI MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                                     MFVirtualCameraAccess access, LPCWSTR friendlyName,
                                     LPCWSTR sourceId, const GUID* categories, ULONG categoryCount,
                                     IMFVirtualCamera** virtualCamera) {
    if (!virtualCamera)
        return E_POINTER;
    *virtualCamera = nullptr;
    if (auto code = CheckFault("MFCreateVirtualCamera"))
        return static_cast<HRESULT>(*code);
    if (!ComInitializedOnThisThread())
        return CO_E_NOTINITIALIZED;
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    if (type != MFVirtualCameraType_SoftwareCameraSource || !friendlyName || !*friendlyName ||
        !sourceId || (!categories && categoryCount))
        return E_INVALIDARG;
    // Cameras that outlive their process, and cameras for all users, are not kept here.
    if (lifetime != MFVirtualCameraLifetime_Session || access != MFVirtualCameraAccess_CurrentUser)
        return E_NOTIMPL;
    CLSID clsid;
    if (FAILED(CLSIDFromString(sourceId, &clsid)))
        return E_INVALIDARG;
    *virtualCamera = new VirtualCamera(friendlyName, sourceId);
    return S_OK;
}
