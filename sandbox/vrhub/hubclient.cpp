/*
 * Connects a process to the hub's pipe and trades messages with it. Connect replaces any earlier
 * pipe and starts a receiver thread; Request registers a stack-held Pending under a fresh sequence
 * number, sends, and sleeps on a condition variable until ReceiveLoop files a reply with that
 * sequence, the connection ends or time runs out. Incoming messages with sequence 0 go to the push
 * handler instead. Senders hold m_pipeLock shared while a pipe is installed or removed under it
 * held exclusively, and Close or the end of the receiver releases every waiter through
 * FailAllPending.
 */
#include "hubclient.h"

#include "ipcpipe.h"
#include "sharedresourcenamespace.h"
#include "threadtools.h"

#include <chrono>

namespace hub
{
namespace
{
// How long the receiver waits in one read before looking at its stop flag.
constexpr unsigned k_unReceivePollMs = 100;
} // namespace

// Outside test mode the namespace is asked for once; the pipe error names the hub pipe with the
// namespace appended. `error` is written only when non-null.
bool ConnectHubPipe(CIPCPipe& pipe, std::string* error)
{
    if (!BSharedResourceNamespaceInTestMode() && !BSharedResourceNamespaceTryOneInit())
    {
        if (error)
            *error = "no hub answers on the namespace pipe \"" +
                     std::string(k_szSharedResourceNamespacePipe) + "\" (is vrhub running?)";
        return false;
    }
    if (!pipe.ConnectPipe(k_szHubPipeName, true))
    {
        if (error)
            *error = "cannot connect to the hub pipe \"" + std::string(k_szHubPipeName) +
                     GetSharedResourceNamespace() + "\"";
        return false;
    }
    return true;
}

CHubConnection::CHubConnection() = default;

CHubConnection::~CHubConnection()
{
    Close();
}

bool CHubConnection::Connect(PushHandlerFn pushHandler, std::string* error)
{
    // Closing first joins any earlier receiver and fails its waiters before the pipe is replaced.
    Close();
    auto pPipe = std::make_unique<CIPCPipe>();
    if (!ConnectHubPipe(*pPipe, error))
        return false;
    {
        std::unique_lock pipeLock(m_pipeLock);
        m_pPipe = std::move(pPipe);
    }
    m_pushHandler = std::move(pushHandler);
    m_bStop = false;
    m_bConnected = true;
    // Started last, after m_bStop is cleared, so the new loop does not see the stop left by Close.
    m_receiver = std::thread([this] { ReceiveLoop(); });
    return true;
}

void CHubConnection::Close()
{
    // Set before the join; the receiver looks at it after each read of at most k_unReceivePollMs,
    // so Close can wait up to about that long.
    m_bStop = true;
    if (m_receiver.joinable())
        m_receiver.join();
    m_bConnected = false;
    {
        std::unique_lock pipeLock(m_pipeLock);
        if (m_pPipe)
            m_pPipe->ClosePipe();
        m_pPipe.reset();
    }
    // Waiters are marked done with type still 0, which Request reports as failure.
    FailAllPending();
}

void CHubConnection::FailAllPending()
{
    std::lock_guard lock(m_mutex);
    for (auto& [sequence, pending] : m_pending)
        pending->bDone = true;
    m_answered.notify_all();
}

bool CHubConnection::Post(uint32_t type, const CHubWriter& payload)
{
    std::shared_lock pipeLock(m_pipeLock);
    if (!m_bConnected || !m_pPipe)
        return false;
    // Sequence 0 means no answer is expected; the receiver treats incoming sequence-0 messages as
    // pushes.
    return m_pPipe->SendPackedMessage(type, 0, payload.Data(), payload.Size());
}

bool CHubConnection::Request(uint32_t type, const CHubWriter& payload, uint32_t* replyType,
                             std::vector<uint8_t>* reply, unsigned timeoutMs)
{
    // Lives on this stack; the map holds only its address, and the entry is erased under m_mutex
    // before returning, so the receiver cannot write to it afterwards.
    Pending pending;
    uint32_t sequence;
    {
        std::lock_guard lock(m_mutex);
        sequence = m_unNextSequence++;
        // Skips 0 on wrap (0xFFFFFFFF is followed by 1), because 0 marks unanswered messages.
        if (m_unNextSequence == 0)
            m_unNextSequence = 1;
        m_pending[sequence] = &pending;
    }
    bool bSent = false;
    {
        std::shared_lock pipeLock(m_pipeLock);
        bSent = m_bConnected && m_pPipe &&
                m_pPipe->SendPackedMessage(type, sequence, payload.Data(), payload.Size());
    }

    std::unique_lock lock(m_mutex);
    if (bSent)
        m_answered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return pending.bDone || !m_bConnected; });
    // If the send failed, nothing is waited for and the entry is removed at once.
    m_pending.erase(sequence);
    // Type 0 means FailAllPending ended the wait rather than a reply; ReceiveLoop never delivers
    // type-0 messages.
    if (!pending.bDone || pending.type == 0)
        return false;
    if (replyType)
        *replyType = pending.type;
    if (reply)
        *reply = std::move(pending.payload);
    return true;
}

uint32_t CHubConnection::RequestResult(uint32_t type, const CHubWriter& payload, std::string* text,
                                       uint32_t failureStatus, unsigned timeoutMs)
{
    uint32_t replyType = 0;
    std::vector<uint8_t> reply;
    if (!Request(type, payload, &replyType, &reply, timeoutMs))
    {
        // Read after the failed Request, so a timeout is told apart from a lost hub.
        if (text)
            *text = m_bConnected ? "the hub did not answer in time" : "the hub went away";
        return failureStatus;
    }
    CHubReader reader(reply);
    uint32_t status = reader.U32();
    std::string answer = reader.Str();
    // Both reads run first; Ok() fails if either ran past the reply, and only a Msg_Result reply
    // counts.
    if (replyType != Msg_Result || !reader.Ok())
    {
        if (text)
            *text = "the hub sent a malformed answer";
        return failureStatus;
    }
    if (text)
        *text = std::move(answer);
    return status;
}

void CHubConnection::ReceiveLoop()
{
    ThreadSetDebugName("HubReceiver");
    std::vector<uint8_t> payload;
    while (!m_bStop)
    {
        unsigned type = 0, sequence = 0, length = 0;
        // m_pPipe is read without m_pipeLock; Close swaps the pipe out only after this thread has
        // been joined.
        if (!m_pPipe->GetNextMessage(&type, &sequence, &length, k_unReceivePollMs))
            break;
        if (type == 0)
            continue;
        // Too large a payload ends the connection instead of allocating it.
        if (length > k_unMaxPayload)
            break;
        payload.resize(length);
        if (!m_pPipe->GetMessagePayload(payload.data(), length))
            break;
        if (sequence != 0)
        {
            std::lock_guard lock(m_mutex);
            auto it = m_pending.find(sequence);
            if (it != m_pending.end())
            {
                it->second->type = type;
                it->second->payload = std::move(payload);
                it->second->bDone = true;
                m_answered.notify_all();
            }
            // The moved-from vector is reset to a known empty state; replies whose sequence has no
            // waiter are dropped.
            payload = {};
            continue;
        }
        if (m_pushHandler)
            m_pushHandler(type, payload);
    }
    // The exchange reports the loss once, only when the loop ended on its own rather than through
    // Close.
    bool bWasConnected = m_bConnected.exchange(false);
    FailAllPending();
    if (bWasConnected && !m_bStop && m_pushHandler)
        m_pushHandler(0, {});
}
} // namespace hub
