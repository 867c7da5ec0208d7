// Planar Y'CbCr access of <wincodec.h> that MinGW-w64 12 lacks: the planar options, plane
// descriptions and IWICPlanarBitmapSourceTransform. Written to compile on top of MinGW-w64's
// <wincodec.h> too (tools/wincheck EXTENDS).
#pragma once

#include <windows.h>
#include <wincodec.h>

typedef enum WICPlanarOptions {
    WICPlanarOptionsDefault = 0x0,
    WICPlanarOptionsPreserveSubsampling = 0x1,
} WICPlanarOptions;

typedef struct WICBitmapPlaneDescription {
    WICPixelFormatGUID Format;
    UINT Width;
    UINT Height;
} WICBitmapPlaneDescription;

typedef struct WICBitmapPlane {
    WICPixelFormatGUID Format;
    BYTE* pbBuffer;
    UINT cbStride;
    UINT cbBufferSize;
} WICBitmapPlane;

struct IWICPlanarBitmapSourceTransform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE DoesSupportTransform(
        UINT* puiWidth, UINT* puiHeight, WICBitmapTransformOptions dstTransform,
        WICPlanarOptions dstPlanarOptions, const WICPixelFormatGUID* pguidDstFormats,
        WICBitmapPlaneDescription* pPlaneDescriptions, UINT cPlanes, BOOL* pfIsSupported) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* prcSource, UINT uiWidth,
                                                 UINT uiHeight,
                                                 WICBitmapTransformOptions dstTransform,
                                                 WICPlanarOptions dstPlanarOptions,
                                                 const WICBitmapPlane* pDstPlanes,
                                                 UINT cPlanes) = 0;
};
__CRT_UUID_DECL(IWICPlanarBitmapSourceTransform, 0x3aff9cce, 0xbe95, 0x4303, 0xb9, 0x27, 0xe7, 0xd1,
                0x6f, 0xf4, 0xa6, 0x13);
