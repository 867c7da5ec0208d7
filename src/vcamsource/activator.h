// The activation object of a slot: made by the slot's class factory, it creates and initialises
// the slot's media source at once and hands it out on ActivateObject.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <wil/resource.h>
#include <winrt/base.h>

#include <cstdint>

#include "attributes_base.h"
#include "media_source.h"

class Activator : public winrt::implements<Activator, BaseAttributes<IMFActivate>> {
  public:
    Activator() = default;
    ~Activator() override;

    // Called once by the class factory right after construction.
    HRESULT Initialize(int32_t slotIndex);

    // IMFActivate
    STDMETHODIMP ActivateObject(REFIID riid, void** object) override;
    STDMETHODIMP ShutdownObject() override;
    STDMETHODIMP DetachObject() override;

  protected:
    HRESULT query_interface_tearoff(GUID const& id, void** out) noexcept override;

  private:
    int32_t slot = -1;
    winrt::com_ptr<MediaSource> source;
    // Serialises ActivateObject, DetachObject and destruction around source.
    wil::srwlock lock;
};
