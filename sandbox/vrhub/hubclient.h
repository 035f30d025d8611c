// One process's connection to the hub: connects to the hub's pipe in the
// shared resource namespace (asking for the namespace once, without the long
// retries, so that an absent hub is reported at once), sends requests and
// waits for their answers, and hands everything the hub pushes on its own to
// a callback. A receiver thread reads the pipe, so pushed messages never pile
// up in the hub while the process is busy.
#pragma once

#include "hubprotocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CIPCPipe;

namespace hub
{
// Called on the receiver thread for each pushed message; once with type 0
// when the hub went away.
using PushHandlerFn = std::function<void(uint32_t type, const std::vector<uint8_t>& payload)>;

class CHubConnection
{
public:
    CHubConnection();
    ~CHubConnection();
    CHubConnection(const CHubConnection&) = delete;
    CHubConnection& operator=(const CHubConnection&) = delete;

    // Connects and starts the receiver thread. False with the reason in
    // `*error` when no hub answers.
    bool Connect(PushHandlerFn pushHandler, std::string* error);
    // Stops the receiver thread and closes the pipe.
    void Close();
    bool IsConnected() const { return m_bConnected.load(); }

    // Sends a request and waits up to `timeoutMs` for its answer. False when
    // the hub is gone, the send failed or no answer came in time.
    bool Request(uint32_t type, const CHubWriter& payload, uint32_t* replyType, std::vector<uint8_t>* reply,
                 unsigned timeoutMs = k_unDefaultTimeoutMs);
    // A request answered by Msg_Result: its status and text. Failures of the
    // exchange itself give `failureStatus` and a text naming the reason.
    uint32_t RequestResult(uint32_t type, const CHubWriter& payload, std::string* text,
                           uint32_t failureStatus, unsigned timeoutMs = k_unDefaultTimeoutMs);
    // Sends a message that is not answered.
    bool Post(uint32_t type, const CHubWriter& payload);

    static constexpr unsigned k_unDefaultTimeoutMs = 5000;

private:
    struct Pending
    {
        bool bDone = false;
        uint32_t type = 0;
        std::vector<uint8_t> payload;
    };

    void ReceiveLoop();
    void FailAllPending();

    // Sends hold it shared, so a send from any thread never meets a pipe
    // being closed and freed, which happens under it held exclusively.
    std::shared_mutex m_pipeLock;
    std::unique_ptr<CIPCPipe> m_pPipe;
    std::thread m_receiver;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bConnected{false};
    PushHandlerFn m_pushHandler;

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<uint32_t, Pending*> m_pending;
    uint32_t m_unNextSequence = 1;
};

// Connects to the hub's pipe once the namespace is known; the text of a
// failure names the pipe and what went wrong.
bool ConnectHubPipe(CIPCPipe& pipe, std::string* error);
} // namespace hub
