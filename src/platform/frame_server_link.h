// A client's connection to the user's camera frame server: requests and their replies, and the
// messages that the server sends by itself, handed to a handler on the connection's own thread.
#pragma once

#include "frame_server_wire.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::frameserver {

// What a call answers once the server has gone (its process ended or the connection broke), as
// calls on the proxy of a service that has died do on Windows.
inline constexpr HRESULT kServerGone =
    static_cast<HRESULT>(0x800706BAu);  // RPC_S_SERVER_UNAVAILABLE

class ServerLink {
  public:
    // Messages without a reply (with the descriptor that came with one, or -1; the handler owns
    // it), and the end of the connection.
    using MessageHandler = std::function<void(Reader& message, int fd)>;
    using EndHandler = std::function<void()>;

    // A connection to the running server; with `start`, the server is started first when none
    // runs. Null when there is none, with the reason in `hr` (S_FALSE: none runs and `start` was
    // not asked for).
    static std::shared_ptr<ServerLink> Connect(bool start, HRESULT* hr);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Set before the first request whose answer may bring unsolicited messages.
    void SetHandlers(MessageHandler on_message, EndHandler on_end);

    // Sends the request and waits for its reply: the HRESULT the reply begins with, kServerGone
    // when the connection ends first. The whole reply in `reply` (optional).
    HRESULT Call(Writer& request, std::string* reply = nullptr);
    // A message without a reply; false when the connection is gone.
    bool Post(const Writer& message);
    // Ends the connection and waits for its thread (unless called on it); no handler runs after.
    void Close();
    bool closed();

  private:
    struct State;
    explicit ServerLink(std::shared_ptr<State> state);
    static void ReceiveLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread receiver_;
};

// The path of the frame server program (PLATFORM_FRAME_SERVER, else next to the platform library).
std::string ServerProgram();

}  // namespace platform::frameserver
