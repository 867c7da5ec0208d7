// Media Foundation platform functions, media type attributes and format identifiers.
#pragma once

#include <mfobjects.h>
#include <mferror.h>

#define MF_SDK_VERSION 0x0002
#define MF_API_VERSION 0x0070
#define MF_VERSION (MF_SDK_VERSION << 16 | MF_API_VERSION)

#define MFSTARTUP_NOSOCKET 0x1
#define MFSTARTUP_LITE (MFSTARTUP_NOSOCKET)
#define MFSTARTUP_FULL 0

// Start-up is counted per process: every successful MFStartup needs one MFShutdown.
STDAPI MFStartup(ULONG Version, DWORD dwFlags = MFSTARTUP_FULL);
STDAPI MFShutdown();

STDAPI MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
STDAPI MFCreateMediaType(IMFMediaType** ppMFType);
STDAPI MFCreateSample(IMFSample** ppIMFSample);
STDAPI MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// dwFourCC: 'NV12' or the D3DFORMAT value 22 (RGB32); fBottomUp applies to RGB32 only.
STDAPI MFCreate2DMediaBuffer(DWORD dwWidth, DWORD dwHeight, DWORD dwFourCC, BOOL fBottomUp,
                             IMFMediaBuffer** ppBuffer);

// Event queues, events and asynchronous results. Callbacks of asynchronous calls run on a
// work-queue thread of the platform.
STDAPI MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue);
STDAPI MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                          const PROPVARIANT* pvValue, IMFMediaEvent** ppEvent);
STDAPI MFCreateAsyncResult(IUnknown* punkObject, IMFAsyncCallback* pCallback, IUnknown* punkState,
                           IMFAsyncResult** ppAsyncResult);
// Queues the result's callback on the work queue that the callback names.
STDAPI MFInvokeCallback(IMFAsyncResult* pAsyncResult);

// The video sample allocator (riid: IMFVideoSampleAllocator or IMFVideoSampleAllocatorEx).
STDAPI MFCreateVideoSampleAllocatorEx(REFIID riid, void** ppSampleAllocator);

// Sample attributes.
DEFINE_GUID(MFSampleExtension_Token, 0x8294da66, 0xf328, 0x4805, 0xb5, 0x51, 0x00, 0xde, 0xb4, 0xc5,
            0x7a, 0x61);
DEFINE_GUID(MFSampleExtension_CleanPoint, 0x9cdf01d8, 0xa0f0, 0x43ba, 0xb0, 0x77, 0xea, 0xa0, 0x6c,
            0xbd, 0x72, 0x8a);
DEFINE_GUID(MFSampleExtension_Discontinuity, 0x9cdf01d9, 0xa0f0, 0x43ba, 0xb0, 0x77, 0xea, 0xa0,
            0x6c, 0xbd, 0x72, 0x8a);

// Media type attributes.
DEFINE_GUID(MF_MT_MAJOR_TYPE, 0x48eba18e, 0xf8c9, 0x4687, 0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a,
            0x8f);
DEFINE_GUID(MF_MT_SUBTYPE, 0xf7e34c9a, 0x42e8, 0x4714, 0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35,
            0xe5);
DEFINE_GUID(MF_MT_ALL_SAMPLES_INDEPENDENT, 0xc9173739, 0x5e56, 0x461c, 0xb7, 0x13, 0x46, 0xfb, 0x99,
            0x5c, 0xb9, 0x5f);
DEFINE_GUID(MF_MT_FIXED_SIZE_SAMPLES, 0xb8ebefaf, 0xb718, 0x4e04, 0xb0, 0xa9, 0x11, 0x67, 0x75,
            0xe3, 0x32, 0x1b);
DEFINE_GUID(MF_MT_COMPRESSED, 0x3afd0cee, 0x18f2, 0x4ba5, 0xa1, 0x10, 0x8b, 0xea, 0x50, 0x2e, 0x1f,
            0x92);
DEFINE_GUID(MF_MT_SAMPLE_SIZE, 0xdad3ab78, 0x1990, 0x408b, 0xbc, 0xe2, 0xeb, 0xa6, 0x73, 0xda, 0xcc,
            0x10);
DEFINE_GUID(MF_MT_USER_DATA, 0xb6bc765f, 0x4c3b, 0x40a4, 0xbd, 0x51, 0x25, 0x35, 0xb6, 0x6f, 0xe0,
            0x9d);
DEFINE_GUID(MF_MT_FRAME_SIZE, 0x1652c33d, 0xd6b2, 0x4012, 0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3,
            0x7d);
DEFINE_GUID(MF_MT_FRAME_RATE, 0xc459a2e8, 0x3d2c, 0x4e44, 0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b,
            0xb0);
DEFINE_GUID(MF_MT_PIXEL_ASPECT_RATIO, 0xc6376a1e, 0x8d0a, 0x4027, 0xbe, 0x45, 0x6d, 0x9a, 0x0a,
            0xd3, 0x9b, 0xb6);
DEFINE_GUID(MF_MT_INTERLACE_MODE, 0xe2724bb8, 0xe676, 0x4806, 0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4,
            0x4c, 0xcd);
DEFINE_GUID(MF_MT_DEFAULT_STRIDE, 0x644b4e48, 0x1e02, 0x4516, 0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4,
            0x9a, 0xc6);
DEFINE_GUID(MF_MT_AVG_BITRATE, 0x20332624, 0xfb0d, 0x4d9e, 0xbd, 0x0d, 0xcb, 0xf6, 0x78, 0x6c, 0x10,
            0x2e);
DEFINE_GUID(MF_MT_AUDIO_NUM_CHANNELS, 0x37e48bf5, 0x645e, 0x4c5b, 0x89, 0xde, 0xad, 0xa9, 0xe2,
            0x9b, 0x69, 0x6a);
DEFINE_GUID(MF_MT_AUDIO_SAMPLES_PER_SECOND, 0x5faeeae7, 0x0290, 0x4c31, 0x9e, 0x8a, 0xc5, 0x34,
            0xf6, 0x8d, 0x9d, 0xba);
DEFINE_GUID(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0x1aab75c8, 0xcfef, 0x451c, 0xab, 0x95, 0xac, 0x03,
            0x4b, 0x8e, 0x17, 0x31);
DEFINE_GUID(MF_MT_AUDIO_BLOCK_ALIGNMENT, 0x322de230, 0x9eeb, 0x43bd, 0xab, 0x7a, 0xff, 0x41, 0x22,
            0x51, 0x54, 0x1d);
DEFINE_GUID(MF_MT_AUDIO_BITS_PER_SAMPLE, 0xf2deb57f, 0x40fa, 0x4764, 0xaa, 0x33, 0xed, 0x4f, 0x2d,
            0x1f, 0xf6, 0x69);

typedef enum _MFVideoInterlaceMode {
    MFVideoInterlace_Unknown = 0,
    MFVideoInterlace_Progressive = 2,
} MFVideoInterlaceMode;

// Major types.
DEFINE_GUID(MFMediaType_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
DEFINE_GUID(MFMediaType_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);

// Subtypes: a FourCC or format tag in the first field of the media subtype base GUID.
#define DEFINE_MEDIATYPE_GUID(name, format) \
    DEFINE_GUID(name, format, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71)

DEFINE_MEDIATYPE_GUID(MFVideoFormat_NV12, 0x3231564e);  // 'NV12'
DEFINE_MEDIATYPE_GUID(MFVideoFormat_RGB32, 22);         // D3DFMT_X8R8G8B8
DEFINE_MEDIATYPE_GUID(MFVideoFormat_H264, 0x34363248);  // 'H264'
DEFINE_MEDIATYPE_GUID(MFVideoFormat_HEVC, 0x43564548);  // 'HEVC'
DEFINE_MEDIATYPE_GUID(MFVideoFormat_MP4V, 0x5634504d);  // 'MP4V'
DEFINE_MEDIATYPE_GUID(MFVideoFormat_MJPG, 0x47504a4d);  // 'MJPG'
DEFINE_MEDIATYPE_GUID(MFAudioFormat_PCM, 0x0001);       // WAVE_FORMAT_PCM
DEFINE_MEDIATYPE_GUID(MFAudioFormat_Float, 0x0003);     // WAVE_FORMAT_IEEE_FLOAT
DEFINE_MEDIATYPE_GUID(MFAudioFormat_MP3, 0x0055);       // WAVE_FORMAT_MPEGLAYER3
DEFINE_MEDIATYPE_GUID(MFAudioFormat_AAC, 0x1610);       // WAVE_FORMAT_MPEG_HEAAC

// Two 32-bit values in one 64-bit attribute (frame size, frame rate, pixel aspect ratio).
inline UINT64 Pack2UINT32AsUINT64(UINT32 unHigh, UINT32 unLow) {
    return (static_cast<UINT64>(unHigh) << 32) | unLow;
}

inline void Unpack2UINT32AsUINT64(UINT64 unPacked, UINT32* punHigh, UINT32* punLow) {
    *punHigh = static_cast<UINT32>(unPacked >> 32);
    *punLow = static_cast<UINT32>(unPacked);
}

inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey,
                                             UINT32 unHigh32, UINT32 unLow32) {
    return pAttributes->SetUINT64(guidKey, Pack2UINT32AsUINT64(unHigh32, unLow32));
}

inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* pAttributes, REFGUID guidKey,
                                             UINT32* punHigh32, UINT32* punLow32) {
    UINT64 packed = 0;
    HRESULT hr = pAttributes->GetUINT64(guidKey, &packed);
    if (SUCCEEDED(hr))
        Unpack2UINT32AsUINT64(packed, punHigh32, punLow32);
    return hr;
}

inline HRESULT MFSetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unWidth,
                                  UINT32 unHeight) {
    return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unWidth, unHeight);
}

inline HRESULT MFGetAttributeSize(IMFAttributes* pAttributes, REFGUID guidKey, UINT32* punWidth,
                                  UINT32* punHeight) {
    return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punWidth, punHeight);
}

inline HRESULT MFSetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unNumerator,
                                   UINT32 unDenominator) {
    return MFSetAttribute2UINT32asUINT64(pAttributes, guidKey, unNumerator, unDenominator);
}

inline HRESULT MFGetAttributeRatio(IMFAttributes* pAttributes, REFGUID guidKey,
                                   UINT32* punNumerator, UINT32* punDenominator) {
    return MFGetAttribute2UINT32asUINT64(pAttributes, guidKey, punNumerator, punDenominator);
}

inline UINT32 MFGetAttributeUINT32(IMFAttributes* pAttributes, REFGUID guidKey, UINT32 unDefault) {
    UINT32 value = 0;
    return SUCCEEDED(pAttributes->GetUINT32(guidKey, &value)) ? value : unDefault;
}

inline UINT64 MFGetAttributeUINT64(IMFAttributes* pAttributes, REFGUID guidKey, UINT64 unDefault) {
    UINT64 value = 0;
    return SUCCEEDED(pAttributes->GetUINT64(guidKey, &value)) ? value : unDefault;
}
