#include "sharedresourcenamespace.h"

#include "ipcpipe.h"
#include "logrouter.h"
#include "platformqueries.h"
#include "threadtools.h"
#include "threadwatchdog.h"
#include "vrassert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace
{
// Pause between two attempts of the client.
constexpr unsigned k_unRetryPauseMs = 100;
// How long the client waits for the server's reply on one connection.
constexpr unsigned k_unReplyTimeoutMs = 1000;

// The user the runtime's shared objects belong to: the account "dividiv" when
// it exists, else the real user.
uid_t NamespacingUid()
{
    static const uid_t s_uid = []
    {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw;
        passwd* pResult = nullptr;
        if (getpwnam_r("dividiv", &pw, buffer.data(), buffer.size(), &pResult) == 0 && pResult)
            return pResult->pw_uid;
        return getuid();
    }();
    return s_uid;
}

// A namespace answer is trusted only from a server running as this process's
// user, the namespacing user or root; anyone else could hand out names that
// steer this process's shared objects into theirs.
bool BTrustedServerUid(uid_t uid)
{
    return uid == 0 || uid == getuid() || uid == geteuid() || uid == NamespacingUid();
}

class CSharedResourceNamespaceClient
{
public:
    uint32_t Value() const { return m_unNamespace.load(); }
    bool BGaveUp() const { return m_bGaveUp.load(); }
    void SetValue(uint32_t value) { m_unNamespace = value; }

    void InitIfNeeded();
    // One connection, one request, one reply. True when the value is known
    // afterwards.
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

bool CSharedResourceNamespaceClient::TryOnce(bool bLogFailedConnect)
{
    auto pPipe = std::make_unique<CIPCPipe>();
    if (!pPipe->ConnectPipe(k_szSharedResourceNamespacePipe, false))
    {
        if (bLogFailedConnect)
            Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): failed connect\n");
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

    uint32_t sequence = pPipe->TakeNextSequenceNumber();
    if (!pPipe->SendSimpleMessage(k_unSharedResourceNamespaceRequest, sequence))
    {
        Log(ELogLevel::Error, "CSharedResourceNamespaceClient::Init(): failed to get server response\n");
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
    if (value != 0)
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
