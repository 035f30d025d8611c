#include "sharedresourcenamespace.h"

#include "ipcpipe.h"
#include "logrouter.h"
#include "platformqueries.h"
#include "sharedobjectmanager.h"
#include "threadpriority.h"
#include "threadtools.h"
#include "threadwatchdog.h"
#include "vrassert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace
{
// Pause between two attempts of the client.
constexpr unsigned k_unRetryPauseMs = 100;
// How long the client waits for the server's reply on one connection.
constexpr unsigned k_unReplyTimeoutMs = 1000;

// A namespace answer is trusted only from a server running as this process's
// user, the namespacing user or root; anyone else could hand out names that
// steer this process's shared objects into theirs.
bool BTrustedServerUid(uid_t uid)
{
    return uid == 0 || uid == getuid() || uid == geteuid() ||
           uid == static_cast<uid_t>(IPC::GetNamespacingUid());
}

class CSharedResourceNamespaceClient
{
public:
    uint32_t Value() const { return m_unNamespace.load(); }
    bool BGaveUp() const { return m_bGaveUp.load(); }
    void SetValue(uint32_t value) { m_unNamespace = value; }

    void InitIfNeeded();
    // One handshake; true when the value is known afterwards.
    bool TryOnce(bool bLogFailedConnect);

private:
    void AskWithRetries();

    std::atomic<uint32_t> m_unNamespace{0};
    std::atomic<bool> m_bGaveUp{false};
    // Concurrent first callers wait for the one that asks instead of each
    // running its own round of retries.
    std::mutex m_initMutex;
};

CSharedResourceNamespaceClient g_sharedResourceNamespaceClient;
std::atomic<bool> g_bTestMode{false};
// How long the server waits for a client's request on one connection.
constexpr unsigned k_unRequestTimeoutMs = 1000;
// The server's accept wait, which is also how often it sees the stop flag.
constexpr unsigned k_unAcceptPollMs = 10;

bool QueryOnce(uint32_t* pValue, bool bLogFailedConnect)
{
    *pValue = 0;
    auto pPipe = std::make_unique<CIPCPipe>();
    if (!pPipe->ConnectPipe(k_szSharedResourceNamespacePipe, false))
    {
        if (bLogFailedConnect)
            Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): failed connect\n");
        return false;
    }

    // The request is the same for everyone, so it goes out before the server
    // is vetted; only the answer has to come from a trusted one.
    uint32_t sequence = pPipe->TakeNextSequenceNumber();
    if (!pPipe->SendSimpleMessage(k_unSharedResourceNamespaceRequest, sequence))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): failed to get server response\n");
        return false;
    }

    uid_t serverUid = 0;
    if (!pPipe->GetPeerUid(&serverUid) || !BTrustedServerUid(serverUid))
    {
        Log(ELogLevel::Error,
            "CSharedResourceNamespaceClient::Init(): refusing namespace server %s running as uid %u\n",
            k_szSharedResourceNamespacePipe, static_cast<unsigned>(serverUid));
        return false;
    }

    unsigned type = 0, replySequence = 0, length = 0;
    if (!pPipe->GetNextMessage(&type, &replySequence, &length, k_unReplyTimeoutMs))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): timed out waiting for server reply\n");
        return false;
    }
    if (type != k_unSharedResourceNamespaceReply)
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): received unexpected message type %u\n",
            type);
        return false;
    }
    if (length != sizeof(uint32_t))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): invalid payload size %u\n", length);
        return false;
    }
    if (replySequence != sequence)
    {
        Log(ELogLevel::Error,
            "CSharedResourceNamespaceClient::Init(): mismatched reply sequence %u, expected %u\n",
            replySequence, sequence);
        return false;
    }
    uint32_t value = 0;
    if (!pPipe->GetMessagePayload(&value, sizeof(value)))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): failed to retreive payload\n");
        return false;
    }

    Log("CSharedResourceNamespaceClient::Init(): received namespace data %u\n", value);
    *pValue = value;
    return true;
}

bool CSharedResourceNamespaceClient::TryOnce(bool bLogFailedConnect)
{
    uint32_t value = 0;
    if (QueryOnce(&value, bLogFailedConnect) && value != 0)
        m_unNamespace = value;
    return Value() != 0;
}

void CSharedResourceNamespaceClient::InitIfNeeded()
{
    if (Value() != 0 || BGaveUp())
        return;

    // Up to ten seconds without a server: the caller's watchdog is told why
    // and kept alive meanwhile.
    const char* pchSavedDetail = CThreadWatchdog::GetDetailString();
    CThreadWatchdog::SetDetailString("InitIfNeeded");
    {
        std::lock_guard lock(m_initMutex);
        AskWithRetries();
    }
    CThreadWatchdog::SetDetailString(pchSavedDetail);
}

void CSharedResourceNamespaceClient::AskWithRetries()
{
    for (int r = SharedResourceNamespaceRetries() - 1; r >= 0 && !BGaveUp(); --r)
    {
        CThreadWatchdog::TickParent();
        if (Value() != 0 || TryOnce(true))
            return;
        Log(ELogLevel::Warning,
            "CSharedResourceNamespaceClient::Init(): still waiting for vrhub to reply with namespace data\n");
        ThreadSleep(k_unRetryPauseMs);
    }
    if (Value() != 0 || BGaveUp())
        return;
    Log(ELogLevel::Error,
        "CSharedResourceNamespaceClient::Init(): timed out contacting vrhub for a namespace\n");
    m_bGaveUp = true;
}
} // namespace

int SharedResourceNamespaceRetries()
{
    return (Plat_IsInDebugSession() ? 1000 : 100) + 1;
}

std::string GetSharedResourceNamespace()
{
    if (g_bTestMode)
        return "_TEST";
    g_sharedResourceNamespaceClient.InitIfNeeded();
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "_%u", g_sharedResourceNamespaceClient.Value());
    return buffer;
}

bool BSharedResourceNamespaceAvailable()
{
    if (g_bTestMode)
        return true;
    g_sharedResourceNamespaceClient.InitIfNeeded();
    return !g_sharedResourceNamespaceClient.BGaveUp();
}

bool BSharedResourceNamespaceTryOneInit()
{
    if (g_sharedResourceNamespaceClient.Value() != 0)
        return true;
    return g_sharedResourceNamespaceClient.TryOnce(false);
}

bool BSharedResourceNamespaceInTestMode()
{
    return g_bTestMode;
}

void InitSharedResourceNamespaceForTest()
{
    VR_ASSERT(!g_pSharedResourceNamespaceServer);
    g_bTestMode = true;
}

void InitSharedResourceNamespaceAsWatchdog()
{
    uint32_t unMyPID = static_cast<uint32_t>(ThreadGetCurrentProcessId());
    g_sharedResourceNamespaceClient.SetValue(unMyPID);
    g_sharedResourceNamespaceClient.InitIfNeeded();
    uint32_t data = g_sharedResourceNamespaceClient.Value();
    Log("Watchdog namespace: %u\n", data);
    VR_ASSERT(unMyPID == data);
}

bool BQuerySharedResourceNamespace(uint32_t* pValue)
{
    return QueryOnce(pValue, true);
}

CSharedResourceNamespaceServer* g_pSharedResourceNamespaceServer = nullptr;

CSharedResourceNamespaceServer::CSharedResourceNamespaceServer(uint32_t unNamespace)
    : m_unNamespace(unNamespace)
{
    // Named before it starts: the thread takes the name as it comes up.
    SetName("CSharedResourceNamespaceServer");
}

CSharedResourceNamespaceServer::~CSharedResourceNamespaceServer()
{
    m_bStop = true;
    Join(kThreadWaitInfinite);
    m_pipe.ClosePipe();
}

bool CSharedResourceNamespaceServer::Init()
{
    m_bPipeCreated = m_pipe.CreatePipe(k_szSharedResourceNamespacePipe, false);
    return true;
}

int CSharedResourceNamespaceServer::Run()
{
    Log("CSharedResourceNamespaceServer starting up\n");
    ThreadSetPriority(0, 5);

    if (!m_bPipeCreated)
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceServer failed to create pipe\n");
        return -1;
    }

    // One client at a time; a client that stalls costs at most the request
    // time-out, well inside the watchdog's five seconds.
    CThreadWatchdog watchdog("CSharedResourceNamespaceServer", 5.0f, CThreadWatchdog::Abort);
    while (!m_bStop)
    {
        CIPCPipe* pConnection = nullptr;
        if (!m_pipe.WaitForConnection(k_unAcceptPollMs, &pConnection))
            break;
        watchdog.Tick();
        if (!pConnection)
            continue;
        std::unique_ptr<CIPCPipe> connection(pConnection);
        ServeConnection(connection.get());
    }
    Log("CSharedResourceNamespaceServer shutting down\n");
    return 0;
}

void CSharedResourceNamespaceServer::ServeConnection(CIPCPipe* pConnection)
{
    unsigned type = 0, sequence = 0, length = 0;
    if (!pConnection->GetNextMessage(&type, &sequence, &length, k_unRequestTimeoutMs))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceServer timed out waiting for client message\n");
        return;
    }
    if (type != k_unSharedResourceNamespaceRequest)
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceServer received unexpected message type %u\n", type);
        return;
    }
    if (pConnection->SendPackedMessage(k_unSharedResourceNamespaceReply, sequence, &m_unNamespace,
                                       sizeof(m_unNamespace)))
        Log("CSharedResourceNamespaceServer sent namespace data: %u\n", m_unNamespace);
    else
        Log(ELogLevel::Error, "CSharedResourceNamespaceServer failed to reply with namespace data %u\n",
            m_unNamespace);
}

void InitSharedResourceNamespace()
{
    VR_ASSERT(!g_bTestMode);
    if (g_pSharedResourceNamespaceServer)
    {
        VR_ASSERT(!g_pSharedResourceNamespaceServer);
        Log(ELogLevel::Error, "InitSharedResourceNamespace called, but already initialized\n");
        return;
    }

    uint32_t unMyPID = static_cast<uint32_t>(ThreadGetCurrentProcessId());
    g_pSharedResourceNamespaceServer = new CSharedResourceNamespaceServer(unMyPID);
    g_pSharedResourceNamespaceServer->Start();

    g_sharedResourceNamespaceClient.InitIfNeeded();
    uint32_t data = g_sharedResourceNamespaceClient.Value();
    Log("Self queried namespace: %u\n", data);
    VR_ASSERT(unMyPID == data);
}

void CleanupSharedResourceNamespace()
{
    delete g_pSharedResourceNamespaceServer;
    g_pSharedResourceNamespaceServer = nullptr;
}
