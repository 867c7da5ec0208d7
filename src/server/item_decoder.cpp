#include "item_decoder.h"

#include <mfapi.h>
#include <mferror.h>
#include <wil/result.h>

#include <spdlog/spdlog.h>

#include <cstring>

#include "helpers.h"

HRESULT ItemDecoder::Open(const std::wstring& path, uint32_t width, uint32_t height,
                          bool want_audio, std::string& error) {
    error.clear();
    winrt::com_ptr<IMFAttributes> attributes;
    RETURN_IF_FAILED(MFCreateAttributes(attributes.put(), 2));
    RETURN_IF_FAILED(attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1));

    reader = nullptr;
    HRESULT hr = MFCreateSourceReaderFromURL(path.c_str(), attributes.get(), reader.put());
    if (FAILED(hr)) {
        error = "cannot open file: " + HResultToString(static_cast<uint32_t>(hr));
        return hr;
    }

    for (DWORD i = 0; i < kMaxStreams; ++i) {
        winrt::com_ptr<IMFMediaType> native;
        hr = reader->GetNativeMediaType(i, 0, native.put());
        if (hr == MF_E_INVALIDSTREAMNUMBER)
            break;
        if (FAILED(hr))
            continue;
        GUID major = GUID_NULL;
        if (FAILED(native->GetGUID(MF_MT_MAJOR_TYPE, &major)))
            continue;
        if (major == MFMediaType_Video && videoStream == kNoStream)
            videoStream = i;
        else if (major == MFMediaType_Audio && audioStream == kNoStream)
            audioStream = i;
    }
    if (videoStream == kNoStream) {
        error = "file has no video stream";
        return MF_E_INVALIDMEDIATYPE;
    }

    RETURN_IF_FAILED(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE));
    RETURN_IF_FAILED(reader->SetStreamSelection(videoStream, TRUE));

    winrt::com_ptr<IMFMediaType> video;
    RETURN_IF_FAILED(MFCreateMediaType(video.put()));
    RETURN_IF_FAILED(video->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    RETURN_IF_FAILED(video->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
    RETURN_IF_FAILED(
        video->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height));
    hr = reader->SetCurrentMediaType(videoStream, nullptr, video.get());
    if (FAILED(hr)) {
        error = "cannot decode to NV12 " + std::to_string(width) + "x" + std::to_string(height) +
                ": " + HResultToString(static_cast<uint32_t>(hr));
        return hr;
    }

    winrt::com_ptr<IMFMediaType> current;
    RETURN_IF_FAILED(reader->GetCurrentMediaType(videoStream, current.put()));
    UINT64 size = 0;
    if (FAILED(current->GetUINT64(MF_MT_FRAME_SIZE, &size)))
        size = 0;
    if (size != ((static_cast<UINT64>(width) << 32) | height)) {
        error = "reader would not scale to requested size";
        return MF_E_INVALIDMEDIATYPE;
    }

    if (want_audio && audioStream != kNoStream &&
        SUCCEEDED(reader->SetStreamSelection(audioStream, TRUE))) {
        winrt::com_ptr<IMFMediaType> audio;
        RETURN_IF_FAILED(MFCreateMediaType(audio.put()));
        RETURN_IF_FAILED(audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
        RETURN_IF_FAILED(audio->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float));
        RETURN_IF_FAILED(audio->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000));
        RETURN_IF_FAILED(audio->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2));
        RETURN_IF_FAILED(audio->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32));
        RETURN_IF_FAILED(audio->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 8));
        RETURN_IF_FAILED(audio->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 384000));
        hr = reader->SetCurrentMediaType(audioStream, nullptr, audio.get());
        if (SUCCEEDED(hr)) {
            hasAudio = true;
        } else {
            spdlog::warn("audio track can't convert to PCM float ({}), playing silent",
                         HResultToString(static_cast<uint32_t>(hr)));
            reader->SetStreamSelection(audioStream, FALSE);
        }
    }

    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION,
                                                   &value)) &&
        (value.vt == VT_UI8 || value.vt == VT_I8)) {
        duration = value.uhVal.QuadPart;
    }
    PropVariantClear(&value);
    return S_OK;
}

HRESULT SeekReader(ItemDecoder& decoder, uint64_t t) {
    RETURN_IF_FAILED(decoder.reader->Flush(MF_SOURCE_READER_ALL_STREAMS));
    PROPVARIANT position;
    PropVariantInit(&position);
    position.vt = VT_I8;
    position.hVal.QuadPart = static_cast<LONGLONG>(t);
    RETURN_IF_FAILED(decoder.reader->SetCurrentPosition(GUID_NULL, position));
    decoder.videoEnded = false;
    decoder.audioEnded = false;
    return S_OK;
}

HRESULT CopySampleToNV12(IMFSample* sample, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& out) {
    const size_t w = width;
    const size_t h = height;
    out.resize(w * h * 3 / 2);

    winrt::com_ptr<IMFMediaBuffer> buffer;
    RETURN_IF_FAILED(sample->ConvertToContiguousBuffer(buffer.put()));

    winrt::com_ptr<IMF2DBuffer2> buffer2d;
    if (SUCCEEDED(buffer->QueryInterface(IID_PPV_ARGS(buffer2d.put())))) {
        BYTE* scan0 = nullptr;
        LONG pitch = 0;
        BYTE* start = nullptr;
        DWORD length = 0;
        RETURN_IF_FAILED(
            buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &length));
        const size_t rows = h + h / 2;
        const size_t p = pitch < 0 ? 0 : static_cast<size_t>(pitch);
        const bool inside = pitch >= 0 && scan0 >= start &&
                            (rows == 0 || static_cast<size_t>(scan0 - start) + (rows - 1) * p + w <=
                                              static_cast<size_t>(length));
        if (!inside) {
            buffer2d->Unlock2D();
            return E_UNEXPECTED;
        }
        uint8_t* dst = out.data();
        for (size_t row = 0; row < rows; ++row)
            std::memcpy(dst + row * w, scan0 + row * p, w);
        buffer2d->Unlock2D();
        return S_OK;
    }

    BYTE* data = nullptr;
    DWORD current = 0;
    RETURN_IF_FAILED(buffer->Lock(&data, nullptr, &current));
    if (current < out.size()) {
        buffer->Unlock();
        return E_UNEXPECTED;
    }
    std::memcpy(out.data(), data, out.size());
    buffer->Unlock();
    return S_OK;
}
