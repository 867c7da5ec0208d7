// The Media Foundation source reader.
#pragma once

#include <mfobjects.h>
#include <mfidl.h>

// Source reader attributes (creation attributes, UINT32 used as BOOL).
DEFINE_GUID(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 0xfb394f3d, 0xccf1, 0x42ee, 0xbb, 0xb3, 0xf9,
            0xb8, 0x45, 0xd5, 0x68, 0x1d);
DEFINE_GUID(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 0x0f81da2c, 0xb537, 0x4672, 0xa8,
            0xb2, 0xa6, 0x81, 0xb1, 0x73, 0x07, 0xa3);
// Set to TRUE: releasing the reader leaves the media source running (it is not shut down).
DEFINE_GUID(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, 0x56b67165, 0x219e, 0x456d, 0xa2,
            0x2e, 0x2d, 0x30, 0x04, 0xc7, 0xfe, 0x56);

// Stream index values with a special meaning.
enum {
    MF_SOURCE_READER_INVALID_STREAM_INDEX = 0xFFFFFFFF,
    MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE,
    MF_SOURCE_READER_ANY_STREAM = 0xFFFFFFFE,
    MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD,
    MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC,
    MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF,
};
// The type index of GetNativeMediaType for the stream's current native type.
enum { MF_SOURCE_READER_CURRENT_TYPE_INDEX = 0xFFFFFFFF };

typedef enum MF_SOURCE_READER_FLAG {
    MF_SOURCE_READERF_ERROR = 0x00000001,
    MF_SOURCE_READERF_ENDOFSTREAM = 0x00000002,
    MF_SOURCE_READERF_NEWSTREAM = 0x00000004,
    MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x00000010,
    MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x00000020,
    MF_SOURCE_READERF_STREAMTICK = 0x00000100,
    MF_SOURCE_READERF_ALLEFFECTSREMOVED = 0x00000200,
} MF_SOURCE_READER_FLAG;

typedef enum MF_SOURCE_READER_CONTROL_FLAG {
    MF_SOURCE_READER_CONTROLF_DRAIN = 0x00000001,
} MF_SOURCE_READER_CONTROL_FLAG;

struct IMFSourceReader : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD dwStreamIndex, BOOL* pfSelected) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD dwStreamIndex, BOOL fSelected) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD dwStreamIndex,
                                                         DWORD dwMediaTypeIndex,
                                                         IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD dwStreamIndex,
                                                          IMFMediaType** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD dwStreamIndex, DWORD* pdwReserved,
                                                          IMFMediaType* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID guidTimeFormat,
                                                         REFPROPVARIANT varPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReadSample(DWORD dwStreamIndex, DWORD dwControlFlags,
                                                 DWORD* pdwActualStreamIndex, DWORD* pdwStreamFlags,
                                                 LONGLONG* pllTimestamp, IMFSample** ppSample) = 0;
    virtual HRESULT STDMETHODCALLTYPE Flush(DWORD dwStreamIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD dwStreamIndex, REFGUID guidService,
                                                          REFIID riid, LPVOID* ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD dwStreamIndex,
                                                               REFGUID guidAttribute,
                                                               PROPVARIANT* pvarAttribute) = 0;
};
PLATFORM_MF_INTERFACE_ID(IMFSourceReader, 0x70ae66f2, 0xc809, 0x4e4f, 0x89, 0x15, 0xbd, 0xcb, 0x40,
                         0x6b, 0x79, 0x93);

// Opens a local media file (a path or a file: URL); other URL schemes are not supported.
STDAPI MFCreateSourceReaderFromURL(LPCWSTR pwszURL, IMFAttributes* pAttributes,
                                   IMFSourceReader** ppSourceReader);
// A synchronous reader over a media source: it starts the source and reads its streams' samples.
STDAPI MFCreateSourceReaderFromMediaSource(IMFMediaSource* pMediaSource, IMFAttributes* pAttributes,
                                           IMFSourceReader** ppSourceReader);
