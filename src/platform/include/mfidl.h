// Media Foundation pipeline objects (the subset the system uses): media sources and streams,
// stream and presentation descriptors, the video sample allocator and the system clock.
#pragma once

#include <mfobjects.h>

// Presentation descriptor attribute: the duration in 100-ns units (UINT64).
DEFINE_GUID(MF_PD_DURATION, 0x6c990d33, 0xbb8e, 0x477a, 0x85, 0x98, 0x0d, 0x5d, 0x96, 0xfc, 0xd8,
            0x8a);

// The media types of one stream and the current one among them.
struct IMFMediaTypeHandler : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(IMFMediaType* pMediaType,
                                                           IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTypeCount(DWORD* pdwTypeCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTypeByIndex(DWORD dwIndex, IMFMediaType** ppType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentMediaType(IMFMediaType* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentMediaType(IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* pguidMajorType) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFMediaTypeHandler, 0xe93dcf6c, 0x4b07, 0x4e1e, 0x81, 0x23, 0xaa, 0x16,
                         0xed, 0x6e, 0xad, 0xf5);

struct IMFStreamDescriptor : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetStreamIdentifier(DWORD* pdwStreamIdentifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetMediaTypeHandler(IMFMediaTypeHandler** ppMediaTypeHandler) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFStreamDescriptor, 0x56c03d9c, 0x9dbb, 0x45f5, 0xab, 0x4b, 0xd8, 0x0f,
                         0x47, 0xc0, 0x59, 0x38);

struct IMFPresentationDescriptor : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorCount(DWORD* pdwDescriptorCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorByIndex(
        DWORD dwIndex, BOOL* pfSelected, IMFStreamDescriptor** ppDescriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE SelectStream(DWORD dwDescriptorIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeselectStream(DWORD dwDescriptorIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    Clone(IMFPresentationDescriptor** ppPresentationDescriptor) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFPresentationDescriptor, 0x03cb2711, 0x24d7, 0x4db6, 0xa1, 0x7f, 0xf3,
                         0xa7, 0xa4, 0x79, 0xa5, 0x36);

// A stream descriptor with the given media types (at least one); the first is not made current.
STDAPI MFCreateStreamDescriptor(DWORD dwStreamIdentifier, DWORD cMediaTypes,
                                IMFMediaType** apMediaTypes, IMFStreamDescriptor** ppDescriptor);
// A presentation descriptor over the stream descriptors, every stream deselected.
STDAPI MFCreatePresentationDescriptor(DWORD cStreamDescriptors,
                                      IMFStreamDescriptor** apStreamDescriptors,
                                      IMFPresentationDescriptor** ppPresentationDescriptor);

typedef enum _MFMEDIASOURCE_CHARACTERISTICS {
    MFMEDIASOURCE_IS_LIVE = 0x1,
    MFMEDIASOURCE_CAN_SEEK = 0x2,
    MFMEDIASOURCE_CAN_PAUSE = 0x4,
    MFMEDIASOURCE_HAS_SLOW_SEEK = 0x8,
    MFMEDIASOURCE_HAS_MULTIPLE_PRESENTATIONS = 0x10,
    MFMEDIASOURCE_CAN_SKIPFORWARD = 0x20,
    MFMEDIASOURCE_CAN_SKIPBACKWARD = 0x40,
    MFMEDIASOURCE_DOES_NOT_USE_NETWORK = 0x80,
} MFMEDIASOURCE_CHARACTERISTICS;

struct IMFMediaSource : public IMFMediaEventGenerator {
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* pdwCharacteristics) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    CreatePresentationDescriptor(IMFPresentationDescriptor** ppPresentationDescriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* pPresentationDescriptor,
                                            const GUID* pguidTimeFormat,
                                            const PROPVARIANT* pvarStartPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFMediaSource, 0x279a808d, 0xaec7, 0x40c8, 0x9c, 0x6b, 0xa6, 0xb4, 0x92,
                         0xc7, 0x8a, 0x66);

struct IMFMediaSourceEx : public IMFMediaSource {
    virtual HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** ppAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD dwStreamIdentifier,
                                                          IMFAttributes** ppAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown* pManager) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFMediaSourceEx, 0x3c9b2eb9, 0x86d5, 0x4514, 0xa3, 0x94, 0xf5, 0x66, 0x64,
                         0xf9, 0xf0, 0xd8);

struct IMFMediaStream : public IMFMediaEventGenerator {
    virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** ppMediaSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetStreamDescriptor(IMFStreamDescriptor** ppStreamDescriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* pToken) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFMediaStream, 0xd182108f, 0x4ec6, 0x443f, 0xaa, 0x42, 0xa7, 0x11, 0x06,
                         0xec, 0x82, 0x5f);

struct IMFGetService : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetService(REFGUID guidService, REFIID riid,
                                                 LPVOID* ppvObject) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFGetService, 0xfa993888, 0x4383, 0x415a, 0xa9, 0x30, 0xdd, 0x47, 0x2a,
                         0x8c, 0xf6, 0xf7);

// A fixed pool of video samples of one media type (NV12 or RGB32 in the stand-in).
struct IMFVideoSampleAllocator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDirectXManager(IUnknown* pManager) = 0;
    virtual HRESULT STDMETHODCALLTYPE UninitializeSampleAllocator() = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeSampleAllocator(DWORD cRequestedFrames,
                                                                IMFMediaType* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE AllocateSample(IMFSample** ppSample) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFVideoSampleAllocator, 0x86cbc910, 0xe533, 0x4751, 0x8e, 0x3b, 0xf1,
                         0x9b, 0x5b, 0x80, 0x6a, 0x03);

struct IMFVideoSampleAllocatorEx : public IMFVideoSampleAllocator {
    virtual HRESULT STDMETHODCALLTYPE InitializeSampleAllocatorEx(DWORD cInitialSamples,
                                                                  DWORD cMaximumSamples,
                                                                  IMFAttributes* pAttributes,
                                                                  IMFMediaType* pMediaType) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFVideoSampleAllocatorEx, 0x545b3a48, 0x3283, 0x4f62, 0x86, 0x6f, 0xa6,
                         0x2d, 0x8f, 0x59, 0x8f, 0x9f);

// Capture devices: enumeration by source type, and the attributes of their activation objects.
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, 0x60d0e559, 0x52f8, 0x4fa2, 0xbb, 0xce, 0xac,
            0xdb, 0x34, 0xa8, 0xec, 0x01);
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, 0xc60ac5fe, 0x252a, 0x478f, 0xa0, 0xef, 0xbc, 0x8f,
            0xa5, 0xf7, 0xca, 0xd3);
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID, 0x8ac3587a, 0x4ae7, 0x42d8, 0x99, 0xe0,
            0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f);
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID, 0x14dd9a1c, 0x7cff, 0x41be, 0xb1, 0xb9,
            0xba, 0x1a, 0xc6, 0xec, 0xb5, 0x71);
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, 0x58f0aad8, 0x22bf, 0x4f8a,
            0xbb, 0x3d, 0xd2, 0xc4, 0x97, 0x8c, 0x6e, 0x2f);
DEFINE_GUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_CATEGORY, 0x77f0ae69, 0xc3bd, 0x4509, 0x94,
            0x1d, 0x46, 0x7e, 0x4d, 0x24, 0x89, 0x9e);

// The capture devices of the source type that the attributes name (an array from the COM task
// allocator, each element counted).
STDAPI MFEnumDeviceSources(IMFAttributes* pAttributes, IMFActivate*** pppSourceActivate,
                           UINT32* pcSourceActivate);

// The system clock: a monotonic time in 100-ns units.
EXTERN_C MFTIME WINAPI MFGetSystemTime();

// What MinGW-w64 12 lacks of this header (stream states, the allocator control, sensor profiles,
// device stream attributes) is kept apart, so that the Windows compile check adds it too.
#include <platform/mfidl_extra.h>
