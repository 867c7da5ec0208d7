// A Linux program of the Wine run: writes what the stand-in makes, for the Windows test programs
// to check against what Wine makes of the same input.
//
//   wine_reference FOLDER
//
// FOLDER gets NAME.jpg (made with TurboJPEG) and NAME_WxH.nv12 (DecodeJpegToNV12 of it at W x H
// through the stand-in's WIC) for every JPEG case, and password.txt: the stand-in's password
// verifier of "wine and stand-in".
#include <turbojpeg.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "live_frame.h"
#include "password.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
    const char* name;
    int width, height;  // of the JPEG
    int subsampling;    // TJSAMP_*
    int quality;
    uint32_t outWidth, outHeight;  // of the conversion
};

// Smooth colour ramps with a few hard edges: what a camera picture has, and what shows a scaler's
// or a colour converter's faults. Size 16 x 16 gives flat white.
Bytes Picture(int width, int height) {
    Bytes rgb(size_t(width) * height * 3, 255);
    if (width == 16 && height == 16)
        return rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = (x / 16 + y / 16) % 2 ? 200 : 40;
        }
    return rgb;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_reference FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const Case cases[] = {
        {"same_size_420", 64, 48, TJSAMP_420, 90, 64, 48},
        {"half_444", 96, 64, TJSAMP_444, 95, 48, 32},
        {"double_422", 40, 30, TJSAMP_422, 90, 80, 60},
        {"grey", 32, 32, TJSAMP_GRAY, 90, 32, 32},
        {"white", 16, 16, TJSAMP_444, 100, 16, 16},
        {"full_hd_to_720p", 1920, 1080, TJSAMP_420, 85, 1280, 720},
    };
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    tjhandle tj = tjInitCompress();
    int failures = 0;
    for (const Case& c : cases) {
        Bytes rgb = Picture(c.width, c.height);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(tj, rgb.data(), c.width, 0, c.height, TJPF_RGB, &jpeg, &size, c.subsampling,
                        c.quality, 0) != 0) {
            std::fprintf(stderr, "%s: %s\n", c.name, tjGetErrorStr());
            ++failures;
            continue;
        }
        Bytes bytes(jpeg, jpeg + size);
        tjFree(jpeg);
        Bytes nv12;
        const std::string base = folder + "/" + c.name;
        if (!DecodeJpegToNV12(bytes, c.outWidth, c.outHeight, nv12) ||
            !WriteFile(base + ".jpg", bytes) ||
            !WriteFile(base + "_" + std::to_string(c.outWidth) + "x" + std::to_string(c.outHeight) +
                           ".nv12",
                       nv12)) {
            std::fprintf(stderr, "%s: conversion failed\n", c.name);
            ++failures;
        }
    }
    tjDestroy(tj);
    const std::string verifier = MakePasswordVerifier("wine and stand-in");
    if (!WriteFile(folder + "/password.txt", Bytes(verifier.begin(), verifier.end())))
        ++failures;
    CoUninitialize();
    return failures ? 1 : 0;
}
