// The camera session: the desktop host's one link to the control server. It takes the shared
// session gate, finds or starts the bundled control server, registers "Meruv Camera", keeps its
// size in step with the page and forwards live JPEG frames through a poster thread.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <wil/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The cross-process gate: one count of a named semaphore that one desktop window at a time holds.
struct SessionGate {
    explicit SessionGate(std::wstring gateName) : name(std::move(gateName)) {}
    ~SessionGate();
    SessionGate(const SessionGate&) = delete;
    SessionGate& operator=(const SessionGate&) = delete;

    HRESULT TryAcquire();
    void Release();

    std::wstring name;
    wil::unique_handle semaphore;
    bool held = false;
};

class CameraSession {
  public:
    CameraSession() = default;
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // Every step stores its stage text in *stage first; on success *stage is null.
    HRESULT Start(const wchar_t** stage);
    void Stop();
    HRESULT SetResolution(uint32_t newWidth, uint32_t newHeight);
    void ClearPendingFrame();
    void HandleWebMessage(const wchar_t* text);

    // The steps of Start, and the one HTTP exchange every request goes through.
    HRESULT RegisterCamera();
    HRESULT WaitForBackendReady();
    void PostLiveFrames();
    HRESULT SendRequest(const wchar_t* verb, const wchar_t* path, const void* body, DWORD length,
                        const wchar_t* contentType, DWORD* status, std::string* reply);

    wil::unique_winhttp_hinternet httpSession;
    wil::unique_winhttp_hinternet httpConnection;
    wil::unique_handle backendProcess;
    SessionGate gate{L"Local\\MeruvDesktop.PaskSession"};
    bool launchedBackend = false;
    uint32_t width = 1280;
    uint32_t height = 720;
    std::wstring cameraPath;
    std::wstring liveFramePath;
    std::atomic<uint8_t> active{0};
    std::mutex frameMutex;
    std::condition_variable frameReady;
    std::vector<uint8_t> pendingFrame;
    std::thread poster;
};

HRESULT StartBackendProcess(CameraSession& session);
// The desktop data folder, local application data + "\Meruv\Pask", made when missing.
HRESULT EnsureDesktopDataFolder(std::wstring* folder);

// The reply scanners: the compact JSON replies of the control server are read with byte scans.
std::string BuildRegistrationBody(uint32_t width, uint32_t height);
std::string FindCameraId(const std::string& reply);
bool ReplyHasNumber(const std::string& reply, const char* key, uint32_t expected);
bool ReplyHasSize(const std::string& reply, uint32_t width, uint32_t height);

// The one session of the process, as the entry point, the window procedure and the web-message
// handler reach it.
CameraSession& TheCameraSession();
HRESULT StartCameraSession(const wchar_t** stage);
void StopCameraSession();
void HandleCameraWebMessage(const wchar_t* text);
void ClearCameraPendingFrame();
