// Live frames and the control-server client: the session's web messages (stop, size, JPEG data
// URLs), the strict checks of each frame, the poster thread and the synchronous HTTP exchange.
#include "live_frames.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cwchar>
#include <vector>

#include "camera_session.h"
#include "web_messages.h"

namespace {

constexpr wchar_t kDataUrlPrefix[] = L"data:image/jpeg;base64,";
constexpr size_t kDataUrlPrefixLength = sizeof(kDataUrlPrefix) / sizeof(wchar_t) - 1;
constexpr size_t kMaxBase64 = 8388608;
constexpr size_t kMaxJpeg = 4194304;
constexpr size_t kMaxReply = 1048576;

bool IsStartOfFrame(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool IsSessionSide(uint32_t value) {
    return value >= 240 && value <= 3840 && (value % 2) == 0;
}

}  // namespace

std::string ToUtf8Strict(const std::wstring& text) {
    if (text.empty())
        return {};
    int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                     static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string out(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                            static_cast<int>(text.size()), out.data(), length, nullptr,
                            nullptr) != length)
        return {};
    return out;
}

bool IsLiveJpeg(const uint8_t* data, size_t n, uint32_t width, uint32_t height) {
    if (n < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[n - 2] != 0xFF || data[n - 1] != 0xD9)
        return false;
    size_t pos = 2;
    for (;;) {
        if (pos >= n || data[pos] != 0xFF)
            return false;
        while (pos < n && data[pos] == 0xFF)
            ++pos;
        if (pos >= n)
            return false;
        uint8_t marker = data[pos++];
        if (marker == 0xD9 || marker == 0xDA)
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            if (pos >= n)
                return false;
            continue;
        }
        if (n - pos < 2)
            return false;
        size_t length = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        if (length < 2 || length > n - pos)
            return false;
        if (IsStartOfFrame(marker)) {
            if (length < 8)
                return false;
            uint32_t frameHeight = (static_cast<uint32_t>(data[pos + 3]) << 8) | data[pos + 4];
            uint32_t frameWidth = (static_cast<uint32_t>(data[pos + 5]) << 8) | data[pos + 6];
            return frameHeight != 0 && frameWidth != 0 && IsSessionSide(width) &&
                   IsSessionSide(height) && frameWidth == width && frameHeight == height;
        }
        pos += length;
        if (pos >= n)
            return false;
    }
}

void CameraSession::HandleWebMessage(const wchar_t* text) {
    if (!text)
        return;
    if (std::wcscmp(text, L"meruv-stop") == 0) {
        ClearPendingFrame();
        return;
    }
    if (std::wcsncmp(text, L"meruv-resolution:", 17) == 0) {
        uint32_t w = 0, h = 0;
        if (ParseResolutionMessage(text, &w, &h)) {
            if (FAILED(SetResolution(w, h)))
                OutputDebugStringA("Meruv: Pask camera resolution update failed.\n");
        } else {
            OutputDebugStringA("Meruv: invalid Pask camera resolution message.\n");
        }
        return;
    }
    if (active.load() != 1 || std::wcsncmp(text, kDataUrlPrefix, kDataUrlPrefixLength) != 0)
        return;

    std::string base64 = ToUtf8Strict(std::wstring(text + kDataUrlPrefixLength));
    if (base64.empty() || base64.size() > kMaxBase64)
        return;
    DWORD size = 0;
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr) ||
        size < 4 || size > kMaxJpeg)
        return;
    std::vector<uint8_t> frame(size);
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                              frame.data(), &size, nullptr, nullptr))
        return;
    frame.resize(size);
    if (!IsLiveJpeg(frame.data(), frame.size(), width, height))
        return;
    {
        std::lock_guard lock(frameMutex);
        pendingFrame = std::move(frame);
    }
    frameReady.notify_one();
}

void CameraSession::PostLiveFrames() {
    std::unique_lock lock(frameMutex);
    bool failing = false;
    for (;;) {
        frameReady.wait(lock, [this] { return active.load() != 1 || !pendingFrame.empty(); });
        if (active.load() != 1)
            return;
        std::vector<uint8_t> frame = std::move(pendingFrame);
        pendingFrame.clear();
        lock.unlock();
        DWORD status = 0;
        std::string reply;
        HRESULT hr = SendRequest(L"POST", liveFramePath.c_str(), frame.data(),
                                 static_cast<DWORD>(frame.size()), L"image/jpeg", &status, &reply);
        if (FAILED(hr) || status != 200) {
            if (!failing)
                OutputDebugStringA("Meruv: Pask live-frame request failed.\n");
            failing = true;
        } else if (failing) {
            OutputDebugStringA("Meruv: Pask live-frame requests recovered.\n");
            failing = false;
        }
        frame.clear();
        lock.lock();
    }
}

HRESULT CameraSession::SendRequest(const wchar_t* verb, const wchar_t* path, const void* body,
                                   DWORD length, const wchar_t* contentType, DWORD* status,
                                   std::string* reply) {
    *status = 0;
    reply->clear();
    if (!httpConnection)
        return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    wil::unique_winhttp_hinternet request(WinHttpOpenRequest(httpConnection.get(), verb, path,
                                                             nullptr, WINHTTP_NO_REFERER,
                                                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request)
        return HRESULT_FROM_WIN32(GetLastError());
    std::wstring headers;
    if (contentType)
        headers = std::wstring(L"Content-Type: ") + contentType + L"\r\n";
    if (!WinHttpSendRequest(request.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1), const_cast<void*>(body),
                            length, length, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return HRESULT_FROM_WIN32(GetLastError());
    *status = code;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available))
            return HRESULT_FROM_WIN32(GetLastError());
        if (available == 0)
            return S_OK;
        if (available > kMaxReply || reply->size() + available > kMaxReply)
            return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
        size_t old = reply->size();
        reply->resize(old + available);
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), reply->data() + old, available, &read)) {
            reply->resize(old);
            return HRESULT_FROM_WIN32(GetLastError());
        }
        reply->resize(old + read);
    }
}
