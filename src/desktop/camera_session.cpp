// The camera session: the session gate, finding or starting the bundled control server, the
// camera's registration and size, and the orderly stop.
#include "camera_session.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "live_frames.h"
#include "path_join.h"

namespace {

CameraSession g_session;

constexpr wchar_t kCamerasPath[] = L"/api/v1/cameras";
constexpr wchar_t kJsonType[] = L"application/json";
constexpr char kActiveMember[] = "\"vcam_active\":true";
constexpr size_t kActiveMemberLength = sizeof(kActiveMember) - 1;

// An update reply must echo the software camera running: at least 18 bytes holding the member.
bool ReplyShowsCameraActive(const std::string& reply) {
    return reply.size() >= kActiveMemberLength && reply.find(kActiveMember) != std::string::npos;
}

HRESULT LastErrorResult() {
    return HRESULT_FROM_WIN32(GetLastError());
}

// PUT of the registration body to a camera: the update must answer 200 with the software camera
// running and the size in force; otherwise the debugger line for an unconfirmed size.
HRESULT PutCamera(CameraSession& session, const std::wstring& path, uint32_t width, uint32_t height,
                  const char* unconfirmed) {
    std::string body = BuildRegistrationBody(width, height);
    DWORD status = 0;
    std::string reply;
    HRESULT hr = session.SendRequest(L"PUT", path.c_str(), body.data(),
                                     static_cast<DWORD>(body.size()), kJsonType, &status, &reply);
    if (FAILED(hr))
        return hr;
    if (status != 200)
        return HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);
    if (!ReplyShowsCameraActive(reply))
        return E_ACCESSDENIED;
    if (!ReplyHasSize(reply, width, height)) {
        OutputDebugStringA(unconfirmed);
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    return S_OK;
}

bool HasExited(HANDLE process) {
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

// ---------------------------------------------------------------- the session gate

SessionGate::~SessionGate() {
    Release();
}

HRESULT SessionGate::TryAcquire() {
    if (held)
        return S_OK;
    semaphore.reset(CreateSemaphoreW(nullptr, 1, 1, name.c_str()));
    if (!semaphore)
        return LastErrorResult();
    DWORD wait = WaitForSingleObject(semaphore.get(), 0);
    if (wait == WAIT_OBJECT_0) {
        held = true;
        return S_OK;
    }
    if (wait == WAIT_TIMEOUT) {
        semaphore.reset();
        return HRESULT_FROM_WIN32(ERROR_BUSY);
    }
    DWORD error = GetLastError();
    if (error == 0)
        error = ERROR_GEN_FAILURE;
    semaphore.reset();
    return HRESULT_FROM_WIN32(error);
}

void SessionGate::Release() {
    if (!semaphore)
        return;
    if (held && !ReleaseSemaphore(semaphore.get(), 1, nullptr))
        OutputDebugStringA("Meruv: could not release the shared camera-session gate.\n");
    semaphore.reset();
    held = false;
}

// ---------------------------------------------------------------- start and stop

CameraSession::~CameraSession() {
    Stop();
}

HRESULT CameraSession::Start(const wchar_t** stage) {
    if (active.load() == 1) {
        *stage = nullptr;
        return S_OK;
    }
    *stage = L"checking for another active Meruv camera session";
    HRESULT hr = gate.TryAcquire();
    if (FAILED(hr))
        return hr;

    *stage = L"connecting to the Pask camera backend";
    httpSession.reset(WinHttpOpen(L"MeruvDesktop/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!httpSession || !WinHttpSetTimeouts(httpSession.get(), 3000, 3000, 3000, 15000)) {
        hr = LastErrorResult();
        Stop();
        return hr;
    }
    httpConnection.reset(WinHttpConnect(httpSession.get(), L"127.0.0.1", 8686, 0));
    if (!httpConnection) {
        hr = LastErrorResult();
        Stop();
        return hr;
    }

    DWORD status = 0;
    std::string reply;
    hr = SendRequest(L"GET", kCamerasPath, nullptr, 0, nullptr, &status, &reply);
    if (FAILED(hr)) {
        *stage = L"starting the bundled Pask camera backend";
        hr = StartBackendProcess(*this);
        if (SUCCEEDED(hr))
            hr = WaitForBackendReady();
        if (FAILED(hr)) {
            Stop();
            return hr;
        }
    } else if (status == 401) {
        Stop();
        return E_ACCESSDENIED;
    } else if (status != 200) {
        Stop();
        return HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);
    }

    *stage = L"registering Meruv Camera with Pask";
    hr = RegisterCamera();
    if (FAILED(hr)) {
        Stop();
        return hr;
    }

    active.exchange(1);
    try {
        poster = std::thread([this] { PostLiveFrames(); });
    } catch (...) {
        Stop();
        return E_OUTOFMEMORY;
    }
    *stage = nullptr;
    return S_OK;
}

HRESULT EnsureDesktopDataFolder(std::wstring* folder) {
    wchar_t local[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local)))
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::wstring meruv = JoinPath(local, L"Meruv");
    CreateDirectoryW(meruv.c_str(), nullptr);
    std::wstring dataFolder = JoinPath(meruv, L"Pask");
    if (!CreateDirectoryW(dataFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return LastErrorResult();
    *folder = dataFolder;
    return S_OK;
}

HRESULT StartBackendProcess(CameraSession& session) {
    std::vector<wchar_t> own(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    if (n == 0)
        return LastErrorResult();
    if (n > 32767)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::wstring folder(own.data(), n);
    size_t cut = folder.find_last_of(L"\\/");
    if (cut == std::wstring::npos)
        return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    folder.resize(cut + 1);

    std::wstring backend = JoinPath(JoinPath(folder, L"pask"), L"talmox.exe");
    if (GetFileAttributesW(backend.c_str()) == INVALID_FILE_ATTRIBUTES)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

    std::wstring dataFolder;
    HRESULT hr = EnsureDesktopDataFolder(&dataFolder);
    if (FAILED(hr))
        return hr;
    std::wstring config = JoinPath(dataFolder, L"config.json");

    std::wstring commandLine =
        L"\"" + backend + L"\" serve --config \"" + config + L"\" --host 127.0.0.1 --port 8686";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The control server's working folder is the desktop data folder: the program folder is
    // read-only in a per-machine install, and the server keeps its request-body spool there.
    if (!CreateProcessW(backend.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, dataFolder.c_str(), &startup, &info))
        return LastErrorResult();
    CloseHandle(info.hThread);
    session.backendProcess.reset(info.hProcess);
    session.launchedBackend = true;
    return S_OK;
}

HRESULT CameraSession::WaitForBackendReady() {
    for (int round = 0; round < 40; ++round) {
        if (backendProcess && HasExited(backendProcess.get())) {
            backendProcess.reset();
            launchedBackend = false;
        }
        DWORD status = 0;
        std::string reply;
        if (SUCCEEDED(SendRequest(L"GET", kCamerasPath, nullptr, 0, nullptr, &status, &reply))) {
            if (status == 200)
                return S_OK;
            if (status == 401)
                return E_ACCESSDENIED;
        }
        if (backendProcess && HasExited(backendProcess.get()))
            return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
        Sleep(250);
    }
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT CameraSession::RegisterCamera() {
    DWORD status = 0;
    std::string reply;
    HRESULT hr = SendRequest(L"GET", kCamerasPath, nullptr, 0, nullptr, &status, &reply);
    if (FAILED(hr))
        return hr;
    if (status == 401)
        return E_ACCESSDENIED;
    if (status != 200)
        return HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);

    std::string id = FindCameraId(reply);
    std::string body = BuildRegistrationBody(width, height);
    if (id.empty()) {
        hr = SendRequest(L"POST", kCamerasPath, body.data(), static_cast<DWORD>(body.size()),
                         kJsonType, &status, &reply);
        if (FAILED(hr))
            return hr;
        if (status != 201)
            return HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);
        id = FindCameraId(reply);
        if (id.empty())
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }

    std::wstring candidate = std::wstring(kCamerasPath) + L"/" + std::wstring(id.begin(), id.end());
    hr = PutCamera(*this, candidate, width, height,
                   "Meruv: Pask did not confirm the requested camera resolution.\n");
    if (FAILED(hr))
        return hr;
    cameraPath = candidate;
    liveFramePath = candidate + L"/live-frame";
    return S_OK;
}

HRESULT CameraSession::SetResolution(uint32_t newWidth, uint32_t newHeight) {
    if (newWidth < 240 || newWidth > 3840 || newHeight < 240 || newHeight > 3840 ||
        (newWidth % 2) != 0 || (newHeight % 2) != 0)
        return E_INVALIDARG;
    if (newWidth == width && newHeight == height)
        return S_OK;
    if (active.load() == 1 && !cameraPath.empty()) {
        HRESULT hr = PutCamera(*this, cameraPath, newWidth, newHeight,
                               "Meruv: Pask did not apply the requested camera resolution.\n");
        if (FAILED(hr))
            return hr;
    }
    width = newWidth;
    height = newHeight;
    return S_OK;
}

void CameraSession::Stop() {
    if (active.exchange(0) == 1) {
        {
            std::lock_guard lock(frameMutex);
            pendingFrame.clear();
        }
        frameReady.notify_all();
        if (poster.joinable())
            poster.join();
    }
    if (launchedBackend && backendProcess && !HasExited(backendProcess.get())) {
        DWORD status = 0;
        std::string reply;
        HRESULT hr =
            SendRequest(L"POST", L"/api/v1/shutdown", nullptr, 0, nullptr, &status, &reply);
        bool ended = SUCCEEDED(hr) && status == 200 &&
                     WaitForSingleObject(backendProcess.get(), 5000) != WAIT_TIMEOUT;
        if (!ended) {
            if (!HasExited(backendProcess.get())) {
                if (!TerminateProcess(backendProcess.get(), 1067))
                    OutputDebugStringA("Meruv: could not stop its Pask backend process.\n");
            }
            WaitForSingleObject(backendProcess.get(), 5000);
        }
    }
    backendProcess.reset();
    launchedBackend = false;
    httpConnection.reset();
    httpSession.reset();
    gate.Release();
}

void CameraSession::ClearPendingFrame() {
    std::lock_guard lock(frameMutex);
    pendingFrame.clear();
}

// ---------------------------------------------------------------- reply scanners

std::string BuildRegistrationBody(uint32_t width, uint32_t height) {
    return "{\"name\":\"" + ToUtf8Strict(L"Meruv Camera") +
           "\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"fps\":24,\"autoplay\":true}";
}

std::string FindCameraId(const std::string& reply) {
    static const std::string kName = "\"name\":\"Meruv Camera\"";
    static const std::string kId = "\"id\":\"";
    size_t name = reply.find(kName);
    if (name == std::string::npos)
        return {};
    size_t brace = reply.rfind('{', name);
    if (brace == std::string::npos)
        return {};
    size_t id = reply.find(kId, brace);
    if (id == std::string::npos || id > name)
        return {};
    size_t begin = id + kId.size();
    size_t end = reply.find('"', begin);
    if (end == std::string::npos)
        return {};
    std::string value = reply.substr(begin, end - begin);
    if (value.size() != 8)
        return {};
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    }
    return value;
}

bool ReplyHasNumber(const std::string& reply, const char* key, uint32_t expected) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t pos = 0;
    size_t token_end;
    for (;;) {
        size_t open = reply.find('"', pos);
        if (open == std::string::npos)
            return false;
        size_t close = reply.find('"', open + 1);
        if (close == std::string::npos)
            return false;
        pos = close + 1;
        if (reply.compare(open + 1, close - open - 1, key) == 0) {
            token_end = pos;
            break;
        }
    }
    size_t colon = reply.find(':', token_end);
    if (colon == std::string::npos)
        return false;
    size_t i = colon + 1;
    while (i < reply.size() && blank(reply[i]))
        ++i;
    uint64_t value = 0;
    size_t digits = 0;
    while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(reply[i] - '0');
        if (value > 0xFFFFFFFFull)
            return false;
        ++digits;
        ++i;
    }
    if (digits == 0)
        return false;
    while (i < reply.size() && blank(reply[i]))
        ++i;
    if (value != expected)
        return false;
    return i == reply.size() || reply[i] == ',' || reply[i] == '}';
}

bool ReplyHasSize(const std::string& reply, uint32_t width, uint32_t height) {
    return ReplyHasNumber(reply, "width", width) && ReplyHasNumber(reply, "height", height);
}

// ---------------------------------------------------------------- the one session

CameraSession& TheCameraSession() {
    return g_session;
}

HRESULT StartCameraSession(const wchar_t** stage) {
    return g_session.Start(stage);
}

void StopCameraSession() {
    g_session.Stop();
}

void HandleCameraWebMessage(const wchar_t* text) {
    g_session.HandleWebMessage(text);
}

void ClearCameraPendingFrame() {
    g_session.ClearPendingFrame();
}
