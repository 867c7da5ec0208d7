// The class factory of one slot: each CreateInstance makes a new activator (and with it a new
// media source) for the factory's slot.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <winrt/base.h>

#include <cstdint>

class ClassFactory : public winrt::implements<ClassFactory, IClassFactory> {
  public:
    explicit ClassFactory(int32_t slotIndex) : slot(slotIndex) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
    // Counts nothing: unloading depends on the library's object count alone.
    STDMETHODIMP LockServer(BOOL lock) override;

    const int32_t slot;
};
