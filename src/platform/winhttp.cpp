// WinHTTP on libcurl: synchronous sessions, connections and requests. Each request runs its own
// curl transfer, driven on the calling thread; the requests of one session share its connection
// cache, DNS cache, TLS sessions and cookies. Requests carry only the headers WinHTTP sends
// (Host, User-Agent, Connection, Content-Length, and the caller's), and failures are reported with
// WinHTTP's error numbers. HTTPS trusts the system's certificate store.
#include "kobject.h"

#include <platform/faults.h>
#include <winhttp.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum class Kind { Session, Connection, Request };

struct Timeouts {
    int resolve = 0;  // 0 or -1: no limit
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

struct InternetObject {
    explicit InternetObject(Kind k) : kind(k) {}
    virtual ~InternetObject() = default;
    Kind kind;
    Timeouts timeouts;
};

struct Session final : InternetObject {
    Session() : InternetObject(Kind::Session) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Session::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Session::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~Session() override { curl_share_cleanup(share); }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Session*>(self)->locks[data % kLocks].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Session*>(self)->locks[data % kLocks].unlock();
    }

    static constexpr int kLocks = 16;
    std::string agent;
    bool has_agent = false;
    CURLSH* share = nullptr;
    std::mutex locks[kLocks];
};

struct Connection final : InternetObject {
    Connection() : InternetObject(Kind::Connection) {}
    std::shared_ptr<Session> session;
    std::string host;
    INTERNET_PORT port = 0;
};

enum class Stage { Opened, Sending, Sent, Received, Failed };

struct Request final : InternetObject {
    Request() : InternetObject(Kind::Request) {}
    ~Request() override { Cleanup(); }

    void Cleanup() {
        if (easy) {
            if (multi)
                curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        if (header_list) {
            curl_slist_free_all(header_list);
            header_list = nullptr;
        }
    }

    std::shared_ptr<Connection> connection;
    std::string verb;
    std::string path;
    bool secure = false;
    bool http10 = false;
    DWORD disabled = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // the caller's, in order

    Stage stage = Stage::Opened;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    size_t body_sent = 0;
    bool request_headers_out = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    DWORD error = 0;

    // Response of the current (finally the last) header block.
    std::vector<std::string> response_lines;  // status line, then header lines, without CR LF
    DWORD status = 0;
    bool headers_complete = false;
    std::deque<char> buffer;  // received body bytes not yet read
    bool paused = false;
    int64_t last_progress_ms = 0;
};

std::mutex g_handles_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<InternetObject>> g_handles;
uintptr_t g_next_handle = 0xC0000;

HINTERNET Register(std::shared_ptr<InternetObject> object) {
    std::lock_guard lock(g_handles_mutex);
    uintptr_t value = g_next_handle;
    g_next_handle += 4;
    g_handles.emplace(value, std::move(object));
    return reinterpret_cast<HINTERNET>(value);
}

std::shared_ptr<InternetObject> Lookup(HINTERNET handle) {
    std::lock_guard lock(g_handles_mutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_handles.end() ? nullptr : it->second;
}

// The object behind a handle of the given kind; sets the last error otherwise.
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET handle, Kind kind) {
    auto object = Lookup(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// True, with the fault's error set, when a test made the call fail.
bool Faulted(const char* call) {
    auto code = platform::CheckFault(call);
    if (code)
        SetLastError(*code);
    return code.has_value();
}

// Ends a request's transfer with an error; false with the error set.
bool FailRequest(Request& request, DWORD code) {
    request.stage = Stage::Failed;
    request.error = code;
    return Fail(code);
}

// The request behind a handle for a call; sets the last error otherwise.
std::shared_ptr<Request> RequestFor(const char* call, HINTERNET handle) {
    if (Faulted(call))
        return nullptr;
    return LookupAs<Request>(handle, Kind::Request);
}

void EnsureCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DWORD ErrorForCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
            return ERROR_WINHTTP_CONNECTION_ERROR;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// ---------------------------------------------------------------- transfer callbacks

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    request->last_progress_ms = platform::NowMs();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim 1xx reply or a followed redirect).
        request->response_lines.assign(1, line);
        request->headers_complete = false;
        size_t space = line.find(' ');
        request->status =
            space == std::string::npos
                ? 0
                : static_cast<DWORD>(std::strtoul(line.c_str() + space + 1, nullptr, 10));
        return n;
    }
    if (!line.empty()) {
        request->response_lines.push_back(line);
        return n;
    }
    // The end of a header block: final unless it is interim or a redirect being followed.
    DWORD status = request->status;
    bool interim = status >= 100 && status < 200;
    bool followed = false;
    if (!(request->disabled & WINHTTP_DISABLE_REDIRECTS) &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        for (size_t i = 1; i < request->response_lines.size(); ++i) {
            const std::string& h = request->response_lines[i];
            size_t colon = h.find(':');
            if (colon != std::string::npos && EqualsNoCase(h.substr(0, colon), "location"))
                followed = true;
        }
    }
    if (!interim && !followed)
        request->headers_complete = true;
    return n;
}

constexpr size_t kMaxBuffered = 256 * 1024;

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    size_t n = size * count;
    if (request->buffer.size() >= kMaxBuffered) {
        request->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    request->headers_complete = true;
    request->buffer.insert(request->buffer.end(), data, data + n);
    request->last_progress_ms = platform::NowMs();
    return n;
}

int OnDebug(CURL*, curl_infotype type, char*, size_t size, void* user) {
    auto* request = static_cast<Request*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        request->request_headers_out = true;
        request->last_progress_ms = platform::NowMs();
    } else if (type == CURLINFO_DATA_OUT) {
        request->body_sent += size;
        request->last_progress_ms = platform::NowMs();
    }
    return 0;
}

#ifdef TALMOX_TEST_BUILD
// Test builds alone trust one more certificate authority, named by PLATFORM_WINHTTP_TEST_CA.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
    const char* path = std::getenv("PLATFORM_WINHTTP_TEST_CA");
    if (!path || !*path)
        return CURLE_OK;
    FILE* file = std::fopen(path, "r");
    if (!file)
        return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    std::fclose(file);
    return CURLE_OK;
}
#endif

// ---------------------------------------------------------------- driving a transfer

// Runs the transfer until `ready` holds or it ends. A phase without progress for longer than
// limit_ms (0 or -1: no limit) fails with ERROR_WINHTTP_TIMEOUT. False with the error set.
template <class Ready>
bool Pump(Request& request, int limit_ms, Ready ready) {
    request.last_progress_ms = platform::NowMs();
    for (;;) {
        if (ready())
            return true;
        if (request.finished) {
            if (request.result != CURLE_OK)
                return FailRequest(request, ErrorForCurl(request.result));
            return true;
        }
        int running = 0;
        if (curl_multi_perform(request.multi, &running) != CURLM_OK)
            return FailRequest(request, ERROR_WINHTTP_INTERNAL_ERROR);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(request.multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                request.finished = true;
                request.result = msg->data.result;
            }
        }
        if (ready() || request.finished)
            continue;
        int wait = 100;
        if (limit_ms > 0) {
            int64_t idle = platform::NowMs() - request.last_progress_ms;
            if (idle >= limit_ms) {
                curl_multi_remove_handle(request.multi, request.easy);
                return FailRequest(request, ERROR_WINHTTP_TIMEOUT);
            }
            wait = static_cast<int>(std::min<int64_t>(wait, limit_ms - idle));
        }
        curl_multi_poll(request.multi, nullptr, 0, wait, nullptr);
    }
}

int ConnectLimit(const Timeouts& t) {
    if (t.connect <= 0)
        return 0;
    if (t.resolve <= 0)
        return t.connect;
    return t.resolve + t.connect;
}

bool StartTransfer(Request& request) {
    EnsureCurl();
    const Connection& connection = *request.connection;
    const Session& session = *connection.session;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    request.easy = easy;
    request.multi = multi;

    INTERNET_PORT port = connection.port;
    if (port == INTERNET_DEFAULT_PORT)
        port = request.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    std::string url = std::string(request.secure ? "https://" : "http://") + connection.host + ":" +
                      std::to_string(port) + request.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, session.share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // WinHTTP ignores the proxy variables
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     request.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(ConnectLimit(request.timeouts)));
    if (session.has_agent)
        curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent.c_str());
    if (!(request.disabled & WINHTTP_DISABLE_REDIRECTS)) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // No redirect from HTTPS to HTTP (WinHTTP's default policy).
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                         request.secure ? "https" : "http,https");
    }
    if (!(request.disabled & WINHTTP_DISABLE_COOKIES))
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    if (request.disabled & WINHTTP_DISABLE_KEEP_ALIVE)
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
#ifdef TALMOX_TEST_BUILD
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
#endif

    const std::string& verb = request.verb;
    auto send_body = [&] {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    };
    if (verb == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (!request.body.empty()) {
            send_body();
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
        }
    } else if (verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // POST and the other verbs carry their body with a Content-Length (0 without one for
        // POST and PUT, as WinHTTP sends).
        if (!request.body.empty() || verb == "POST" || verb == "PUT")
            send_body();
        if (verb != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    // Only the headers WinHTTP sends: curl's own Accept, Expect and form Content-Type go.
    curl_slist* list = nullptr;
    bool has_accept = false, has_content_type = false, has_connection = false;
    for (const auto& [name, value] : request.headers) {
        if (EqualsNoCase(name, "accept"))
            has_accept = true;
        if (EqualsNoCase(name, "content-type"))
            has_content_type = true;
        if (EqualsNoCase(name, "connection"))
            has_connection = true;
    }
    if (!has_connection) {
        list = curl_slist_append(list, (request.disabled & WINHTTP_DISABLE_KEEP_ALIVE)
                                           ? "Connection: Close"
                                           : "Connection: Keep-Alive");
    }
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    if (!has_accept)
        list = curl_slist_append(list, "Accept:");
    if (!has_content_type)
        list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    request.header_list = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &request);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
    return true;
}

// Parses "Name: value" lines (CR LF separated) into pairs; false for a line without a colon.
bool ParseHeaderLines(const std::wstring& text,
                      std::vector<std::pair<std::string, std::string>>& out) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            continue;
        size_t colon = line.find(L':');
        if (colon == std::wstring::npos || colon == 0)
            return false;
        std::string name = platform::ToUtf8(line.c_str(), colon);
        std::string value =
            Trim(platform::ToUtf8(line.c_str() + colon + 1, line.size() - colon - 1));
        out.emplace_back(Trim(name), value);
    }
    return true;
}

std::wstring Text(LPCWSTR text, DWORD length) {
    if (!text)
        return {};
    if (length == static_cast<DWORD>(-1) || length == 0)
        return std::wstring(text);
    return std::wstring(text, length);
}

// The value of a response header; nullptr when absent.
const std::string* FindResponseHeader(const Request& request, const char* name,
                                      std::string& storage) {
    for (size_t i = 1; i < request.response_lines.size(); ++i) {
        const std::string& line = request.response_lines[i];
        size_t colon = line.find(':');
        if (colon != std::string::npos && EqualsNoCase(Trim(line.substr(0, colon)), name)) {
            storage = Trim(line.substr(colon + 1));
            return &storage;
        }
    }
    return nullptr;
}

// False, with the size needed and ERROR_INSUFFICIENT_BUFFER, when the buffer is smaller.
bool Fits(LPVOID buffer, LPDWORD buffer_length, DWORD needed) {
    if (buffer && *buffer_length >= needed)
        return true;
    *buffer_length = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
}

BOOL CopyQueryText(const std::string& value, LPVOID buffer, LPDWORD buffer_length) {
    std::wstring wide = platform::FromUtf8(value);
    if (!Fits(buffer, buffer_length, static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))))
        return FALSE;
    auto* out = static_cast<WCHAR*>(buffer);
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    *buffer_length = static_cast<DWORD>(wide.size() * sizeof(WCHAR));
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- the API

HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR, LPCWSTR, DWORD flags) {
    if (Faulted("WinHttpOpen"))
        return nullptr;
    if (flags & WINHTTP_FLAG_ASYNC) {
        SetLastError(ERROR_NOT_SUPPORTED);  // the system makes synchronous requests only
        return nullptr;
    }
    if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
        access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
        access_type != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    EnsureCurl();
    auto session = std::make_shared<Session>();
    if (agent) {
        session->agent = platform::ToUtf8(agent);
        session->has_agent = true;
    }
    SetLastError(ERROR_SUCCESS);
    return Register(session);
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<InternetObject> object;
    {
        std::lock_guard lock(g_handles_mutex);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return Fail(ERROR_INVALID_HANDLE);
        object = std::move(it->second);
        g_handles.erase(it);
    }
    return TRUE;  // children keep what they need; the last reference frees the object
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms,
                               int receive_ms) {
    if (Faulted("WinHttpSetTimeouts"))
        return FALSE;
    auto object = Lookup(handle);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1)
        return Fail(ERROR_INVALID_PARAMETER);
    object->timeouts = {resolve_ms, connect_ms, send_ms, receive_ms};
    return TRUE;
}

HINTERNET WINAPI WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port,
                                DWORD) {
    if (Faulted("WinHttpConnect"))
        return nullptr;
    auto session = LookupAs<Session>(session_handle, Kind::Session);
    if (!session)
        return nullptr;
    if (!server || !*server) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->session = session;
    connection->host = platform::ToUtf8(server);
    connection->port = port;
    connection->timeouts = session->timeouts;
    SetLastError(ERROR_SUCCESS);
    return Register(connection);
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connect_handle, LPCWSTR verb, LPCWSTR object_name,
                                    LPCWSTR version, LPCWSTR, LPCWSTR* accept_types, DWORD flags) {
    if (Faulted("WinHttpOpenRequest"))
        return nullptr;
    auto connection = LookupAs<Connection>(connect_handle, Kind::Connection);
    if (!connection)
        return nullptr;
    auto request = std::make_shared<Request>();
    request->connection = connection;
    request->verb = verb && *verb ? platform::ToUtf8(verb) : "GET";
    request->path = object_name && *object_name ? platform::ToUtf8(object_name) : "/";
    if (request->path[0] != '/')
        request->path.insert(0, "/");
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    if (version && std::wstring(version) == L"HTTP/1.0")
        request->http10 = true;
    request->timeouts = connection->timeouts;
    if (accept_types) {
        std::string accept;
        for (LPCWSTR* type = accept_types; *type; ++type) {
            if (!accept.empty())
                accept += ", ";
            accept += platform::ToUtf8(*type);
        }
        if (!accept.empty())
            request->headers.emplace_back("Accept", accept);
    }
    SetLastError(ERROR_SUCCESS);
    return Register(request);
}

BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    if (Faulted("WinHttpSetOption"))
        return FALSE;
    auto object = Lookup(handle);
    if (!object)
        return Fail(ERROR_INVALID_HANDLE);
    if (option != WINHTTP_OPTION_DISABLE_FEATURE)
        return Fail(ERROR_WINHTTP_INVALID_OPTION);  // the only option the system sets
    if (object->kind != Kind::Request)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    if (!buffer || length < sizeof(DWORD))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto request = std::static_pointer_cast<Request>(object);
    if (request->stage != Stage::Opened)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    request->disabled |= *static_cast<DWORD*>(buffer);
    return TRUE;
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length,
                                     DWORD modifiers) {
    auto request = RequestFor("WinHttpAddRequestHeaders", handle);
    if (!request)
        return FALSE;
    if (!headers)
        return Fail(ERROR_INVALID_PARAMETER);
    if (request->stage != Stage::Opened)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    std::vector<std::pair<std::string, std::string>> parsed;
    if (!ParseHeaderLines(Text(headers, length), parsed))
        return Fail(ERROR_WINHTTP_INVALID_HEADER);
    bool replace = (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;
    bool add_if_new = (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0;
    bool add = (modifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0;
    for (auto& [name, value] : parsed) {
        auto existing = std::find_if(request->headers.begin(), request->headers.end(),
                                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
        if (existing != request->headers.end()) {
            if (add_if_new)
                return Fail(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
            if (replace) {
                if (value.empty())
                    request->headers.erase(existing);
                else
                    existing->second = value;
                continue;
            }
        } else if (replace && !add) {
            return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        }
        if (!value.empty())
            request->headers.emplace_back(name, value);
    }
    return TRUE;
}

BOOL WINAPI WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headers_length,
                               LPVOID optional, DWORD optional_length, DWORD total_length,
                               DWORD_PTR) {
    auto request = RequestFor("WinHttpSendRequest", handle);
    if (!request)
        return FALSE;
    if (request->stage != Stage::Opened)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (total_length != optional_length || (optional_length && !optional))
        return Fail(ERROR_NOT_SUPPORTED);  // bodies are handed over whole
    if (headers) {
        std::vector<std::pair<std::string, std::string>> parsed;
        if (!ParseHeaderLines(Text(headers, headers_length), parsed))
            return Fail(ERROR_WINHTTP_INVALID_HEADER);
        for (auto& h : parsed)
            request->headers.push_back(std::move(h));
    }
    if (optional_length)
        request->body.assign(static_cast<const char*>(optional), optional_length);
    if (!StartTransfer(*request)) {
        request->stage = Stage::Failed;
        return FALSE;
    }
    request->stage = Stage::Sending;
    // Connecting is bounded by the connect limit of the transfer; sending by the send limit.
    Request& r = *request;
    bool ok = Pump(r, 0, [&] {
        return r.headers_complete || (r.request_headers_out && r.body_sent >= r.body.size());
    });
    if (!ok)
        return FALSE;
    if (!r.headers_complete && !r.finished && r.body_sent < r.body.size()) {
        ok = Pump(r, r.timeouts.send, [&] { return r.body_sent >= r.body.size(); });
        if (!ok)
            return FALSE;
    }
    if (r.finished && r.result != CURLE_OK) {
        r.stage = Stage::Failed;
        return Fail(ErrorForCurl(r.result));
    }
    r.stage = Stage::Sent;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET handle, LPVOID) {
    auto request = RequestFor("WinHttpReceiveResponse", handle);
    if (!request)
        return FALSE;
    Request& r = *request;
    if (r.stage == Stage::Failed)
        return Fail(r.error ? r.error : ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (r.stage != Stage::Sent)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!Pump(r, r.timeouts.receive, [&] { return r.headers_complete; }))
        return FALSE;
    if (!r.headers_complete) {
        r.stage = Stage::Failed;
        return Fail(r.result != CURLE_OK ? ErrorForCurl(r.result)
                                         : ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    r.stage = Stage::Received;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET handle, DWORD info_level, LPCWSTR, LPVOID buffer,
                                LPDWORD buffer_length, LPDWORD) {
    auto request = RequestFor("WinHttpQueryHeaders", handle);
    if (!request)
        return FALSE;
    if (!buffer_length)
        return Fail(ERROR_INVALID_PARAMETER);
    const Request& r = *request;
    if (r.stage != Stage::Received)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    bool number = (info_level & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    DWORD level = info_level & 0xFFFF;
    std::string value, storage;
    switch (level) {
        case WINHTTP_QUERY_STATUS_CODE:
            value = std::to_string(r.status);
            break;
        case WINHTTP_QUERY_STATUS_TEXT: {
            const std::string& line = r.response_lines.front();
            size_t space = line.find(' ', line.find(' ') + 1);
            value = space == std::string::npos ? std::string() : line.substr(space + 1);
            break;
        }
        case WINHTTP_QUERY_CONTENT_LENGTH:
        case WINHTTP_QUERY_CONTENT_TYPE:
        case WINHTTP_QUERY_LOCATION: {
            const char* name = level == WINHTTP_QUERY_CONTENT_LENGTH ? "content-length"
                               : level == WINHTTP_QUERY_CONTENT_TYPE ? "content-type"
                                                                     : "location";
            const std::string* found = FindResponseHeader(r, name, storage);
            if (!found)
                return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
            value = *found;
            break;
        }
        case WINHTTP_QUERY_RAW_HEADERS_CRLF:
            for (const auto& line : r.response_lines)
                value += line + "\r\n";
            value += "\r\n";
            break;
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
    if (!number)
        return CopyQueryText(value, buffer, buffer_length);
    if (!Fits(buffer, buffer_length, sizeof(DWORD)))
        return FALSE;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    *static_cast<DWORD*>(buffer) = static_cast<DWORD>(std::strtoull(value.c_str(), nullptr, 10));
    *buffer_length = sizeof(DWORD);
    return TRUE;
}

namespace {

// Waits for body bytes or the end of the body; false with the error set.
bool WaitForBody(Request& r) {
    if (r.stage == Stage::Failed)
        return Fail(r.error ? r.error : ERROR_WINHTTP_CONNECTION_ERROR);
    if (r.stage != Stage::Received)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!r.buffer.empty())
        return true;
    if (r.paused) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
    }
    return Pump(r, r.timeouts.receive, [&] { return !r.buffer.empty(); });
}

}  // namespace

BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available) {
    auto request = RequestFor("WinHttpQueryDataAvailable", handle);
    if (!request)
        return FALSE;
    if (!WaitForBody(*request))
        return FALSE;
    if (available)
        *available = static_cast<DWORD>(request->buffer.size());
    return TRUE;
}

BOOL WINAPI WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD to_read, LPDWORD read) {
    auto request = RequestFor("WinHttpReadData", handle);
    if (!request)
        return FALSE;
    if (read)
        *read = 0;
    if (!buffer && to_read)
        return Fail(ERROR_INVALID_PARAMETER);
    Request& r = *request;
    if (!WaitForBody(r))
        return FALSE;
    size_t n = std::min<size_t>(to_read, r.buffer.size());
    std::copy_n(r.buffer.begin(), n, static_cast<char*>(buffer));
    r.buffer.erase(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (r.paused && r.buffer.size() < kMaxBuffered) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
    }
    if (read)
        *read = static_cast<DWORD>(n);
    return TRUE;
}

// ---------------------------------------------------------------- URLs

namespace {

// Hands one part back: as a pointer into the URL (pointer null, length non-zero), copied into the
// caller's buffer (both set), or not at all (both zero). False when a buffer is too small.
bool ReturnPart(LPCWSTR url, size_t begin, size_t length, LPWSTR* pointer, DWORD* size) {
    if (!*pointer && *size == 0)
        return true;
    if (!*pointer) {
        *pointer = const_cast<LPWSTR>(url + begin);
        *size = static_cast<DWORD>(length);
        return true;
    }
    if (*size <= length) {
        *size = static_cast<DWORD>(length + 1);
        return false;
    }
    std::copy(url + begin, url + begin + length, *pointer);
    (*pointer)[length] = 0;
    *size = static_cast<DWORD>(length);
    return true;
}

}  // namespace

BOOL WINAPI WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD flags,
                            LPURL_COMPONENTS components) {
    if (!url || !components || components->dwStructSize != sizeof(URL_COMPONENTS))
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags & (ICU_DECODE | ICU_ESCAPE))
        return Fail(ERROR_NOT_SUPPORTED);  // the system cracks URLs as written
    std::wstring text = url_length ? std::wstring(url, url_length) : std::wstring(url);
    size_t scheme_end = text.find(L"://");
    if (scheme_end == std::wstring::npos || scheme_end == 0)
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::string scheme;
    for (size_t i = 0; i < scheme_end; ++i)
        scheme += static_cast<char>(std::tolower(static_cast<int>(text[i] & 0x7F)));
    INTERNET_SCHEME nscheme;
    INTERNET_PORT default_port;
    if (scheme == "http") {
        nscheme = INTERNET_SCHEME_HTTP;
        default_port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (scheme == "https") {
        nscheme = INTERNET_SCHEME_HTTPS;
        default_port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    size_t authority_begin = scheme_end + 3;
    size_t authority_end = text.find_first_of(L"/?#", authority_begin);
    if (authority_end == std::wstring::npos)
        authority_end = text.size();
    size_t at = text.rfind(L'@', authority_end == 0 ? 0 : authority_end - 1);
    size_t user_begin = 0, user_length = 0, password_begin = 0, password_length = 0;
    size_t host_begin = authority_begin;
    bool has_credentials = at != std::wstring::npos && at >= authority_begin;
    if (has_credentials) {
        size_t colon = text.find(L':', authority_begin);
        user_begin = authority_begin;
        if (colon != std::wstring::npos && colon < at) {
            user_length = colon - authority_begin;
            password_begin = colon + 1;
            password_length = at - colon - 1;
        } else {
            user_length = at - authority_begin;
        }
        host_begin = at + 1;
        if (flags & ICU_REJECT_USERPWD)
            return Fail(ERROR_WINHTTP_INVALID_URL);
    }
    size_t port_colon = text.find(L':', host_begin);
    size_t host_end =
        port_colon != std::wstring::npos && port_colon < authority_end ? port_colon : authority_end;
    INTERNET_PORT port = default_port;
    if (host_end < authority_end) {
        size_t digits = authority_end - host_end - 1;
        if (digits == 0 || digits > 5)
            return Fail(ERROR_WINHTTP_INVALID_URL);
        unsigned value = 0;
        for (size_t i = host_end + 1; i < authority_end; ++i) {
            if (text[i] < L'0' || text[i] > L'9')
                return Fail(ERROR_WINHTTP_INVALID_URL);
            value = value * 10 + static_cast<unsigned>(text[i] - L'0');
        }
        if (value > 65535)
            return Fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(value);
    }
    size_t path_begin = authority_end;
    size_t extra_begin = text.find_first_of(L"?#", path_begin);
    if (extra_begin == std::wstring::npos)
        extra_begin = text.size();
    struct Part {
        size_t begin, length;
        LPWSTR* pointer;
        DWORD* size;
    };
    const Part parts[] = {
        {0, scheme_end, &components->lpszScheme, &components->dwSchemeLength},
        {host_begin, host_end - host_begin, &components->lpszHostName,
         &components->dwHostNameLength},
        {user_begin, user_length, &components->lpszUserName, &components->dwUserNameLength},
        {password_begin, password_length, &components->lpszPassword, &components->dwPasswordLength},
        {path_begin, extra_begin - path_begin, &components->lpszUrlPath,
         &components->dwUrlPathLength},
        {extra_begin, text.size() - extra_begin, &components->lpszExtraInfo,
         &components->dwExtraInfoLength},
    };
    bool ok = true;
    for (const Part& part : parts)
        ok = ReturnPart(url, part.begin, part.length, part.pointer, part.size) && ok;
    components->nScheme = nscheme;
    components->nPort = port;
    if (!ok)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
