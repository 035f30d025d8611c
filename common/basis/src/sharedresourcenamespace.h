// All processes of one running runtime instance must agree on the names of
// their shared objects, and two instances (or an instance and a stale
// leftover) must not collide. The runtime's server process therefore serves a
// namespace number (its own process id) on a well-known pipe; every other
// process asks for it once and appends "_<number>" to the names of its
// mutexes, events, shared memory, pipes and the shared object table. This unit
// holds both ends: the client every process uses and the server thread.
#pragma once

#include "ipcpipe.h"
#include "threadtools.h"

#include <atomic>
#include <cstdint>
#include <string>

// The well-known pipe the server listens on (no namespace suffix).
constexpr char k_szSharedResourceNamespacePipe[] = "DividIV_Namespace";
// Request (simple message) and reply (packed, 4-byte namespace value).
constexpr unsigned k_unSharedResourceNamespaceRequest = 117;
constexpr unsigned k_unSharedResourceNamespaceReply = 118;

// "_TEST" in test mode; otherwise "_<namespace>", asking the server on first
// use. "_0" when the server never answered.
std::string GetSharedResourceNamespace();

// True in test mode; otherwise asks on first use and is true unless the client
// gave up.
bool BSharedResourceNamespaceAvailable();

// One attempt without waiting or retries; true when the namespace is known.
bool BSharedResourceNamespaceTryOneInit();

bool BSharedResourceNamespaceInTestMode();

// Test mode: the namespace is "_TEST" and no server is asked.
void InitSharedResourceNamespaceForTest();

// For a process that acts as its own namespace: the namespace is the process id.
void InitSharedResourceNamespaceAsWatchdog();

// How many attempts the client makes before it gives up (each followed by a
// 100 ms pause): 101, or 1001 under a debugger.
int SharedResourceNamespaceRetries();

// One handshake with the server, without remembering the answer (which may
// be 0). True when a well-formed reply arrived.
bool BQuerySharedResourceNamespace(uint32_t* pValue);

// The server process's start-up: serve its own process id on the well-known
// pipe from a thread, then learn it back through the pipe like any client.
void InitSharedResourceNamespace();
// Stops and destroys the server thread; the learnt namespace is kept.
void CleanupSharedResourceNamespace();

// The server thread: answers each connection's one request with the
// namespace value, then closes the connection. Polls its stop flag every
// 10 ms and keeps a 5-second watchdog alive while it does.
class CSharedResourceNamespaceServer : public CThread
{
public:
    explicit CSharedResourceNamespaceServer(uint32_t unNamespace);
    // Stops the thread, waits for it and closes the pipe.
    ~CSharedResourceNamespaceServer() override;

    // Creates the listening pipe before Start returns, so the server process's
    // own first query finds it; a failure is reported by Run.
    bool Init() override;
    int Run() override;

private:
    void ServeConnection(CIPCPipe* pConnection);

    CIPCPipe m_pipe;
    uint32_t m_unNamespace;
    bool m_bPipeCreated = false;
    std::atomic<bool> m_bStop{false};
};

// The running server, or null.
extern CSharedResourceNamespaceServer* g_pSharedResourceNamespaceServer;
