/*
 * Runs the hub's server side. It listens on the hub pipe, gives every connection a reader and a
 * writer thread, and answers requests for registration, settings, mailboxes, consoles, events,
 * status, launches and shutdown. A request enters through ReaderLoop, is dispatched by Handle, and
 * its answers and pushes leave through Send. Send writes straight from the caller while the
 * client's socket surely has room, and otherwise queues for WriterLoop; a bWriting token keeps
 * frames in order. The client list, mailboxes, consoles and scenario document are guarded by
 * m_mutex, each client's queue by its queueMutex. Start must succeed before Run, and launch
 * reports come back through DeliverLaunchReport.
 */
#include "hubserver.h"

#include "hublauncher.h"
#include "ipcpipe.h"
#include "logrouter.h"
#include "sharedresourcenamespace.h"
#include "threadtools.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace hub
{
namespace
{
// How long one accept or read waits before the stop flag is looked at.
constexpr unsigned k_unPollMs = 50;
// Unsent bytes a client may have queued before the hub gives up on it.
constexpr size_t k_unMaxQueuedBytes = 128u * 1024u * 1024u;
// A message may be written straight from the thread that produced it,
// skipping the client's writer thread, while the client has been sent fewer
// than this many messages and bytes since it last sent something itself: so
// little always fits the socket's buffer, so the write never blocks even
// when the client has stopped reading.
constexpr uint32_t k_unDirectMessages = 32;
// Both limits count the pipe header too, and both counters go back to zero in ReaderLoop whenever
// a whole message has been read from the client.
constexpr size_t k_unDirectBytes = 32u * 1024u;
// Longest mailbox address, so that it fits the address buffer with its NUL.
constexpr size_t k_unMaxAddress = vr::k_unMailboxAddressBufferSize - 1;

// Empty indentation gives one-line JSON, as carried in Result texts, HelloReply and launch
// reports.
std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// The parser's error text is thrown away; callers report only a generic reason.
bool ParseJson(const std::string& text, Json::Value* out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string error;
    return reader->parse(text.data(), text.data() + text.size(), out, &error);
}

// Names are printable ASCII without blanks.
bool BValidMailboxName(const std::string& name)
{
    // Accepts 1 to k_unMaxAddress characters above space and below DEL. Spaces, control characters
    // and bytes of 128 or more all fail, whether char is signed (negative, so not above ' ') or
    // unsigned (not below 127).
    if (name.empty() || name.size() > k_unMaxAddress)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

// OnHello accepts only "client" and "control". Only "client" registrations get the scenario's init
// error, events, directory entries and relayed settings.
bool BRuntimeProcess(const std::string& role)
{
    return role == "client";
}
} // namespace

// One per connection, shared through shared_ptr by m_clients and both of its threads, so it
// outlives removal from the list until ReapClients has joined those threads.
struct CHubServer::Client
{
    // Taken from m_unNextClientId under m_mutex. It names the owner of mailboxes and consoles and
    // the requester of launches.
    uint64_t id = 0;
    std::unique_ptr<CIPCPipe> pipe;
    std::thread reader;
    std::thread writer;

    // Set by the Hello message.
    bool bRegistered = false;
    std::string role;
    uint32_t pid = 0;
    int32_t applicationType = 0;
    std::string program;

    std::mutex queueMutex;
    std::condition_variable queued;
    std::deque<std::vector<uint8_t>> queue; // header and payload, ready to write
    // Sum of the frame sizes in queue, header included; Send refuses to let it pass
    // k_unMaxQueuedBytes.
    size_t queuedBytes = 0;
    // Never reset. Once set, Send drops everything for this client and WriterLoop leaves at its
    // next look at the queue.
    bool bClosing = false;
    // A write is under way (by the writer thread or directly); whoever
    // holds this token writes, so messages leave in order.
    bool bWriting = false;
    // Direct writes since the client last sent a whole message; Send compares these with
    // k_unDirectMessages and k_unDirectBytes.
    uint32_t directMessages = 0;
    size_t directBytes = 0;
    // Set when the reader has finished, or by ReapClients; Run's ReapClients(false) collects
    // clients with this set.
    std::atomic<bool> bGone{false};

    // Gives up on writing to the client: what is queued is dropped. Called
    // with queueMutex held.
    void CloseQueueLocked()
    {
        // Does not notify; every caller wakes the writer itself after this.
        bClosing = true;
        queue.clear();
        queuedBytes = 0;
    }
};

CHubServer::CHubServer(Scenario scenario, Json::Value scenarioDocument, HubOptions options)
    : m_scenario(std::move(scenario)), m_scenarioDocument(std::move(scenarioDocument)), m_options(options)
{
    // The callback runs on launcher threads and reaches m_clients through DeliverLaunchReport. The
    // destructor destroys the launcher before it reaps the clients.
    m_pLauncher = std::make_unique<CHubLauncher>([this](uint64_t requesterId, const Json::Value& report)
                                                 { DeliverLaunchReport(requesterId, report); });
}

CHubServer::~CHubServer()
{
    // Set first, so every ReaderLoop ends within one poll.
    m_bStop = true;
    m_pLauncher.reset();
    ReapClients(true);
}

bool CHubServer::Start()
{
    m_pListener = std::make_unique<CIPCPipe>();
    if (!m_pListener->CreatePipe(k_szHubPipeName, true))
    {
        // The pipe's full name is the base name followed by the namespace, as printed here.
        Log(ELogLevel::Error, "vrhub: cannot listen on the hub pipe %s%s\n", k_szHubPipeName,
            GetSharedResourceNamespace().c_str());
        return false;
    }
    return true;
}

void CHubServer::Run()
{
    while (!m_bStop)
    {
        CIPCPipe* pConnection = nullptr;
        // Returns false only when the pipe has failed. On a plain timeout it returns true with no
        // connection, so the loop checks m_bStop every k_unPollMs.
        if (!m_pListener->WaitForConnection(k_unPollMs, &pConnection))
        {
            Log(ELogLevel::Error, "vrhub: the hub pipe failed; stopping\n");
            break;
        }
        if (pConnection)
            AcceptNew(pConnection);
        // Only clients whose reader has ended are collected here; live ones stay.
        ReapClients(false);
    }

    // Every runtime process is told to quit; programs the hub started get a
    // moment to do so before they are killed.
    PostEvent(0, vr::VREvent_Quit, vr::k_unTrackedDeviceIndexInvalid, 0);
    // Launched programs get up to 5 s after the quit event before the launcher kills them. The
    // listener is closed only afterwards, and the remaining clients are reaped last.
    m_pLauncher->Shutdown(5000);
    m_pListener->ClosePipe();
    ReapClients(true);
}

void CHubServer::AcceptNew(CIPCPipe* pPipe)
{
    auto client = std::make_shared<Client>();
    // The client owns the pipe from here on; ReapClients closes it.
    client->pipe.reset(pPipe);
    {
        std::lock_guard lock(m_mutex);
        client->id = m_unNextClientId++;
        // The client is listed before its threads start. Broadcasts still skip it until its Hello
        // sets bRegistered.
        m_clients.push_back(client);
    }
    client->writer = std::thread([this, client] { WriterLoop(client); });
    client->reader = std::thread([this, client] { ReaderLoop(client); });
}

void CHubServer::ReapClients(bool bAll)
{
    // Clients are collected under m_mutex and joined after it is released, because a reader that
    // is ending takes m_mutex in OnClientGone and could not finish while it was held.
    std::vector<std::shared_ptr<Client>> done;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_clients.begin(); it != m_clients.end();)
        {
            if (bAll || (*it)->bGone)
            {
                done.push_back(*it);
                it = m_clients.erase(it);
            }
            else
                ++it;
        }
    }
    for (auto& client : done)
    {
        {
            std::lock_guard lock(client->queueMutex);
            // The writer leaves at its wait as soon as bClosing is set, so frames still queued at
            // this point are never written.
            client->bClosing = true;
            client->queued.notify_all();
        }
        if (client->writer.joinable())
            client->writer.join();
        // The reader ends at its next poll once the pipe is closed or the
        // hub stops.
        client->bGone = true;
        if (client->reader.joinable())
            client->reader.join();
        // Closed only after both threads are joined, so neither thread uses a closed pipe.
        client->pipe->ClosePipe();
    }
}

// Example: a client that has just sent a request, with an empty queue, gets its reply written on
// this thread. The 33rd message sent since its last request, or one arriving while a write is
// under way, goes to the queue instead. Callers of the Locked helpers may hold m_mutex; Send
// itself takes only queueMutex.
void CHubServer::Send(const std::shared_ptr<Client>& client, uint32_t type, uint32_t sequence,
                      const CHubWriter& payload)
{
    {
        std::lock_guard lock(client->queueMutex);
        if (client->bClosing)
            return;
        // The frame is k_cubIPCPipeHeader bytes of header followed by the payload.
        const size_t size = k_cubIPCPipeHeader + payload.Size();
        const bool bDirect = client->queue.empty() && !client->bWriting &&
                             client->directMessages < k_unDirectMessages &&
                             client->directBytes + size <= k_unDirectBytes;
        if (bDirect)
        {
            client->bWriting = true;
            ++client->directMessages;
            client->directBytes += size;
        }
        else
        {
            // Past 128 MiB the client is dropped rather than queued without limit. The woken
            // writer exits and marks the pipe, and the reader then ends on the closed pipe.
            if (client->queuedBytes + size > k_unMaxQueuedBytes)
            {
                Log(ELogLevel::Warning, "vrhub: client %llu (pid %u) stopped reading; disconnecting it\n",
                    static_cast<unsigned long long>(client->id), client->pid);
                client->CloseQueueLocked();
                client->queued.notify_all();
                return;
            }
            std::vector<uint8_t> frame(size);
            // The header is type, sequence and payload length as three u32 values, which
            // WriterLoop reads back before writing.
            const uint32_t header[3] = {type, sequence, payload.Size()};
            memcpy(frame.data(), header, sizeof(header));
            if (payload.Size())
                memcpy(frame.data() + k_cubIPCPipeHeader, payload.Data(), payload.Size());
            client->queuedBytes += frame.size();
            client->queue.push_back(std::move(frame));
            client->queued.notify_all();
            return;
        }
    }
    // Written without queueMutex, so other senders are not held up. Because bWriting is set, their
    // frames queue behind this one, and WriterLoop waits until the token is released.
    const bool bSent = client->pipe->SendPackedMessage(type, sequence, payload.Data(), payload.Size());
    bool bWakeWriter = false;
    {
        std::lock_guard lock(client->queueMutex);
        client->bWriting = false;
        if (!bSent)
            client->CloseQueueLocked();
        // The writer thread is woken only when it has something to do: a
        // wake-up for nothing costs two context switches per message.
        bWakeWriter = client->bClosing || !client->queue.empty();
    }
    if (bWakeWriter)
        client->queued.notify_all();
}

void CHubServer::SendResult(const std::shared_ptr<Client>& client, uint32_t sequence, uint32_t status,
                            const std::string& text)
{
    CHubWriter payload;
    payload.U32(status).Str(text);
    Send(client, Msg_Result, sequence, payload);
}

// Takes the oldest frame only while no direct write holds the token, then writes it outside the
// lock. A failed write closes the queue and ends the thread.
void CHubServer::WriterLoop(const std::shared_ptr<Client>& client)
{
    ThreadSetDebugName("HubWriter");
    for (;;)
    {
        std::vector<uint8_t> frame;
        {
            std::unique_lock lock(client->queueMutex);
            client->queued.wait(
                lock, [&] { return client->bClosing || (!client->queue.empty() && !client->bWriting); });
            // bClosing is checked before the queue, so frames that are still waiting are dropped.
            if (client->bClosing)
                break;
            frame = std::move(client->queue.front());
            client->queue.pop_front();
            client->queuedBytes -= frame.size();
            client->bWriting = true;
        }
        uint32_t header[3];
        memcpy(header, frame.data(), sizeof(header));
        const bool bSent = client->pipe->SendPackedMessage(header[0], header[1],
                                                           frame.data() + k_cubIPCPipeHeader, header[2]);
        // Only this thread waits for the queue, so nobody needs waking.
        std::lock_guard lock(client->queueMutex);
        client->bWriting = false;
        if (!bSent)
        {
            client->CloseQueueLocked();
            break;
        }
    }
    // A client that cannot be written to is finished; its reader sees the
    // closed pipe soon.
    client->pipe->UpdatePipeValidity();
}

void CHubServer::ReaderLoop(const std::shared_ptr<Client>& client)
{
    ThreadSetDebugName("HubReader");
    // One buffer reused for every payload of this client.
    std::vector<uint8_t> payload;
    while (!m_bStop && !client->bGone)
    {
        {
            std::lock_guard lock(client->queueMutex);
            if (client->bClosing)
                break;
        }
        unsigned type = 0, sequence = 0, length = 0;
        // Waits up to k_unPollMs. A false return means the pipe failed or closed; a zero type
        // means no message arrived, and the loop checks its stop conditions again.
        if (!client->pipe->GetNextMessage(&type, &sequence, &length, k_unPollMs))
            break;
        if (type == 0)
            continue;
        // The length is checked before resize, so an announced size cannot force an allocation
        // beyond k_unMaxPayload.
        if (length > k_unMaxPayload)
        {
            Log(ELogLevel::Warning,
                "vrhub: client %llu (pid %u) announced a message of %u bytes; disconnecting it\n",
                static_cast<unsigned long long>(client->id), client->pid, length);
            break;
        }
        payload.resize(length);
        if (!client->pipe->GetMessagePayload(payload.data(), length))
            break;
        {
            // The client is reading its socket too, as far as the hub can tell.
            std::lock_guard lock(client->queueMutex);
            client->directMessages = 0;
            client->directBytes = 0;
        }
        // Runs on this reader thread, so one client's requests are handled one at a time in
        // arrival order.
        Handle(client, type, sequence, payload);
    }
    // The client's mailboxes and consoles are removed before its queue is closed. bGone is set
    // last, and only then may ReapClients collect the client.
    OnClientGone(client);
    {
        std::lock_guard lock(client->queueMutex);
        client->bClosing = true;
        client->queued.notify_all();
    }
    client->bGone = true;
}

// Runs under m_mutex. Each mailbox the client owned is erased and its removal broadcast. Console
// ids are gathered first because CloseConsoleLocked erases from m_consoles, which the loop would
// still be walking.
void CHubServer::OnClientGone(const std::shared_ptr<Client>& client)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_mailboxes.begin(); it != m_mailboxes.end();)
    {
        if (it->second.ownerId != client->id)
        {
            ++it;
            continue;
        }
        const Mailbox gone = it->second;
        it = m_mailboxes.erase(it);
        BroadcastDirectoryLocked(false, gone);
    }
    std::vector<uint64_t> consoles;
    for (const auto& [id, console] : m_consoles)
        if (console.ownerId == client->id)
            consoles.push_back(id);
    for (uint64_t id : consoles)
        CloseConsoleLocked(id);
    // Only a registered runtime process is announced as disconnected, and only to the other
    // registered runtime processes, with its pid as event data.
    if (client->bRegistered && BRuntimeProcess(client->role))
    {
        Log("vrhub: process %u (%s) disconnected\n", client->pid, client->program.c_str());
        for (const auto& other : m_clients)
            if (other != client && other->bRegistered && BRuntimeProcess(other->role))
                SendEventLocked(other, vr::VREvent_ProcessDisconnected, vr::k_unTrackedDeviceIndexInvalid,
                                client->pid);
    }
    // Cleared under m_mutex, so broadcasts made after this skip the client.
    client->bRegistered = false;
}

void CHubServer::Handle(const std::shared_ptr<Client>& client, uint32_t type, uint32_t sequence,
                        const std::vector<uint8_t>& payload)
{
    CHubReader reader(payload);
    // Hello is handled even from an unregistered client, which lets a refused client try again.
    if (type == Msg_Hello)
    {
        OnHello(client, sequence, reader);
        return;
    }
    bool bRegistered;
    {
        std::lock_guard lock(m_mutex);
        // Read under m_mutex because OnHello and OnClientGone write it under that lock.
        bRegistered = client->bRegistered;
    }
    if (!bRegistered)
    {
        // Sequence 0 marks an unanswered message such as a post or a log line, so it is dropped
        // without a reply.
        if (sequence)
            SendResult(client, sequence, HubStatus_Refused, "register first");
        return;
    }

    switch (type)
    {
    case Msg_SetSetting:
        SendResult(client, sequence, OnSetSetting(client, reader) ? HubStatus_Ok : HubStatus_BadRequest,
                   std::string());
        break;
    case Msg_MailboxRegister:
        OnMailboxRegister(client, sequence, reader);
        break;
    case Msg_MailboxUnregister:
    {
        const uint64_t handle = reader.U64();
        std::lock_guard lock(m_mutex);
        auto it = m_mailboxes.find(handle);
        // NotOpen unless the handle names a mailbox this same client owns.
        uint32_t status = vr::VRMailboxError_NotOpen;
        if (reader.Ok() && it != m_mailboxes.end() && it->second.ownerId == client->id)
        {
            const Mailbox gone = it->second;
            m_mailboxes.erase(it);
            BroadcastDirectoryLocked(false, gone);
            status = vr::VRMailboxError_None;
        }
        SendResult(client, sequence, status, std::string());
        break;
    }
    case Msg_MailboxSend:
        OnMailboxSend(client, sequence, reader);
        break;
    case Msg_MailboxPost:
        // Sequence 0 makes OnMailboxSend log failures instead of answering.
        OnMailboxSend(client, 0, reader);
        break;
    case Msg_ConsoleLog:
        OnConsoleLog(client, reader);
        break;
    case Msg_ConsoleOpen:
        OnConsoleOpen(client, sequence, reader);
        break;
    case Msg_ConsoleClose:
    {
        const uint64_t id = reader.U64();
        std::lock_guard lock(m_mutex);
        // The id alone decides; whichever client opened the console, it is closed and its
        // ConsoleClosed events go out.
        const bool bKnown = reader.Ok() && m_consoles.count(id);
        if (bKnown)
            CloseConsoleLocked(id);
        SendResult(client, sequence, bKnown ? HubStatus_Ok : HubStatus_NotFound,
                   bKnown ? std::string() : "no open console " + std::to_string(id));
        break;
    }
    case Msg_PostEvent:
    {
        const uint32_t targetPid = reader.U32();
        const uint32_t eventType = reader.U32();
        const uint32_t device = reader.U32();
        const uint64_t data = reader.U64();
        // Event type 0 is refused like a malformed request.
        if (!reader.Ok() || eventType == 0)
        {
            SendResult(client, sequence, HubStatus_BadRequest, "malformed event request");
            break;
        }
        const int reached = PostEvent(targetPid, eventType, device, data);
        // Example: a broadcast that reaches nobody is Ok with text "0", while a send to pid 4321
        // that reaches nobody is NotFound.
        if (targetPid && reached == 0)
            SendResult(client, sequence, HubStatus_NotFound,
                       "no runtime process with pid " + std::to_string(targetPid));
        else
            SendResult(client, sequence, HubStatus_Ok, std::to_string(reached));
        break;
    }
    case Msg_Status:
    {
        Json::Value status;
        {
            std::lock_guard lock(m_mutex);
            status = StatusLocked();
        }
        // The launcher's status is taken after m_mutex is released, so the two locks are not held
        // together here.
        status["launched"] = m_pLauncher->Status();
        SendResult(client, sequence, HubStatus_Ok, CompactJson(status));
        break;
    }
    case Msg_Launch:
    {
        Json::Value request;
        const std::string text = reader.Str();
        LaunchRequest launch;
        std::string error = "malformed launch request";
        // Example: {"program":"app","args":["-x",3]} fails because 3 is not a string, and it is
        // answered Failed with "malformed launch request". A negative startupTimeoutMs fails the
        // isUInt check the same way.
        bool bOk =
            reader.Ok() && ParseJson(text, &request) && request.isObject() && request["program"].isString();
        if (bOk)
        {
            launch.program = request["program"].asString();
            if (request.isMember("args"))
            {
                bOk = request["args"].isArray();
                for (const auto& arg : request["args"])
                {
                    bOk = bOk && arg.isString();
                    if (arg.isString())
                        launch.args.push_back(arg.asString());
                }
            }
            if (request.isMember("startupEvent"))
            {
                bOk = bOk && request["startupEvent"].isString();
                launch.startupEvent = request["startupEvent"].asString();
            }
            if (request.isMember("startupTimeoutMs"))
            {
                bOk = bOk && request["startupTimeoutMs"].isUInt();
                if (bOk)
                    launch.startupTimeoutMs = request["startupTimeoutMs"].asUInt();
            }
        }
        // Launch returns 0 and fills error when it refuses. Otherwise the answer is {"launch":
        // id}, the id that later reports carry.
        const uint64_t id = bOk ? m_pLauncher->Launch(launch, client->id, &error) : 0;
        if (id == 0)
            SendResult(client, sequence, HubStatus_Failed, error);
        else
        {
            Json::Value answer;
            answer["launch"] = static_cast<Json::UInt64>(id);
            SendResult(client, sequence, HubStatus_Ok, CompactJson(answer));
        }
        break;
    }
    case Msg_Shutdown:
        // The answer goes out before m_bStop is set. Run sees the flag within one poll and begins
        // the quit and kill sequence.
        SendResult(client, sequence, HubStatus_Ok, std::string());
        Log("vrhub: shutdown requested by pid %u\n", client->pid);
        m_bStop = true;
        break;
    default:
        // Unknown types carrying a sequence are answered BadRequest; unknown posts are ignored.
        if (sequence)
            SendResult(client, sequence, HubStatus_BadRequest, "unknown request " + std::to_string(type));
        break;
    }
}

void CHubServer::OnHello(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader)
{
    const std::string role = reader.Str();
    const uint32_t pid = reader.U32();
    const int32_t applicationType = reader.I32();
    const std::string startupInfo = reader.Str();
    const std::string program = reader.Str();
    // The fields are read in the order the protocol lists them, and a short payload fails the
    // reader.
    if (!reader.Ok() || (role != "client" && role != "control"))
    {
        SendResult(client, sequence, HubStatus_BadRequest, "malformed registration");
        return;
    }

    std::lock_guard lock(m_mutex);
    const bool bRuntimeProcess = BRuntimeProcess(role);
    // A control client always gets 0, so only runtime processes can be turned away by the
    // scenario.
    const int32_t initError = bRuntimeProcess ? m_scenario.initError : 0;
    CHubWriter reply;
    // The scenario text includes any settings changed since start, because OnSetSetting edits
    // m_scenarioDocument.
    reply.I32(initError).U32(static_cast<uint32_t>(getpid())).Str(CompactJson(m_scenarioDocument));
    Send(client, Msg_HelloReply, sequence, reply);
    // A refused client stays unregistered, so its later requests are answered "register first".
    if (initError != 0)
    {
        Log("vrhub: refused %s (pid %u) with init error %d as the scenario asks\n", program.c_str(), pid,
            initError);
        return;
    }
    client->bRegistered = true;
    client->role = role;
    client->pid = pid;
    client->applicationType = applicationType;
    client->program = program;
    Log("vrhub: %s %s (pid %u, application type %d) connected\n", role.c_str(), program.c_str(), pid,
        applicationType);
    // Sent while m_mutex is still held, so the whole directory follows the HelloReply before any
    // change broadcast can reach this client.
    for (const auto& [handle, mailbox] : m_mailboxes)
    {
        CHubWriter entry;
        entry.U32(1).Str(mailbox.name).Str(mailbox.address);
        Send(client, Msg_MailboxDirectory, 0, entry);
    }

    // The device index is the device's position in the scenario list; only devices marked
    // connected are announced.
    if (bRuntimeProcess && m_scenario.bAnnounceDevices)
        for (size_t i = 0; i < m_scenario.devices.size(); ++i)
            if (m_scenario.devices[i].bConnected)
                SendEventLocked(client, vr::VREvent_TrackedDeviceActivated, static_cast<uint32_t>(i), 0);
    // A process that connects while consoles are open hears of them.
    if (bRuntimeProcess)
        for (const auto& [id, console] : m_consoles)
            if (console.targetPid == 0 || console.targetPid == pid)
                SendEventLocked(client, vr::VREvent_ConsoleOpened, vr::k_unTrackedDeviceIndexInvalid, id);
}

// The value must be JSON null or a scalar. Example: section "audio", key "" and "null" drop the
// whole section; key "rate" and "null" drop that key; key "rate" and "48000" store it. An empty
// key with a non-null value stores nothing, yet it is still relayed and answered Ok.
bool CHubServer::OnSetSetting(const std::shared_ptr<Client>& client, CHubReader& reader)
{
    const std::string section = reader.Str();
    const std::string key = reader.Str();
    const std::string valueText = reader.Str();
    Json::Value value;
    if (!reader.Ok() || section.empty() || !ParseJson(valueText, &value) || value.isObject() ||
        value.isArray())
        return false;
    std::lock_guard lock(m_mutex);
    Json::Value& settings = m_scenarioDocument["settings"];
    if (!settings.isObject())
        settings = Json::Value(Json::objectValue);
    if (key.empty() && value.isNull())
        settings.removeMember(section);
    else if (value.isNull())
    {
        if (settings[section].isObject())
            settings[section].removeMember(key);
    }
    else if (!key.empty())
    {
        if (!settings[section].isObject())
            settings[section] = Json::Value(Json::objectValue);
        settings[section][key] = value;
    }
    CHubWriter change;
    change.Str(section).Str(key).Str(valueText);
    // Other registered runtime processes receive the original text; the sender does not get its
    // own change back.
    for (const auto& other : m_clients)
        if (other != client && other->bRegistered && BRuntimeProcess(other->role))
            Send(other, Msg_SetSetting, 0, change);
    return true;
}

void CHubServer::OnMailboxRegister(const std::shared_ptr<Client>& client, uint32_t sequence,
                                   CHubReader& reader)
{
    const std::string name = reader.Str();
    CHubWriter reply;
    // Refusals still answer with MailboxRegistered, carrying handle 0 and an empty address.
    if (!reader.Ok() || !BValidMailboxName(name))
    {
        reply.U32(vr::VRMailboxError_NameNotAllowed).U64(0).Str("");
        Send(client, Msg_MailboxRegistered, sequence, reply);
        return;
    }
    std::lock_guard lock(m_mutex);
    // The handle is used up even when registration then fails.
    const uint64_t handle = m_unNextMailbox++;
    // A group name gets a unique address of its own; a full name (one with
    // '/') is the address itself and must be free.
    std::string address = name;
    if (name.find('/') == std::string::npos)
        address = name + "/" + std::to_string(client->pid) + "/" + std::to_string(handle);
    uint32_t status = vr::VRMailboxError_None;
    if (address.size() > k_unMaxAddress)
        status = vr::VRMailboxError_NameNotAllowed;
    else
        for (const auto& [existing, mailbox] : m_mailboxes)
            if (mailbox.address == address)
                status = vr::VRMailboxError_NameInUse;
    if (status == vr::VRMailboxError_None)
    {
        m_mailboxes[handle] = Mailbox{handle, name, address, client->id};
        // The registering client is a registered runtime process too, so it also receives this
        // entry.
        BroadcastDirectoryLocked(true, m_mailboxes[handle]);
    }
    reply.U32(status)
        .U64(status == vr::VRMailboxError_None ? handle : 0)
        .Str(status == vr::VRMailboxError_None ? address : std::string());
    Send(client, Msg_MailboxRegistered, sequence, reply);
}

// The checks run in this order: malformed, IPCFailed; text too long for its NUL, BufferTooSmall; a
// source handle the sender does not own, NotOpen; no destination or no owner, UnknownAddress.
void CHubServer::OnMailboxSend(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader)
{
    const uint64_t handle = reader.U64();
    const std::string destination = reader.Str();
    std::string text = reader.Str();
    // A post is not answered: what would have been its failure is logged.
    auto answer = [&](uint32_t status)
    {
        if (sequence)
            SendResult(client, sequence, status, std::string());
        else if (status != vr::VRMailboxError_None)
            Log(ELogLevel::Warning,
                "vrhub: a message of %zu bytes from pid %u to \"%s\" is dropped (status %u)\n", text.size(),
                client->pid, destination.c_str(), status);
    };
    if (!reader.Ok())
    {
        answer(vr::VRMailboxError_IPCFailed);
        return;
    }
    if (text.size() + 1 > k_unMaxMailboxText)
    {
        answer(vr::VRMailboxError_BufferTooSmall);
        return;
    }
    std::lock_guard lock(m_mutex);
    auto source = m_mailboxes.find(handle);
    if (source == m_mailboxes.end() || source->second.ownerId != client->id)
    {
        answer(vr::VRMailboxError_NotOpen);
        return;
    }
    // An address first; else the mailbox registered earliest under that
    // (group) name.
    const Mailbox* pTarget = nullptr;
    // Example: "chat" equals no address such as "chat/4321/7", so the next loop matches it by
    // name.
    for (const auto& [h, mailbox] : m_mailboxes)
        if (mailbox.address == destination)
        {
            pTarget = &mailbox;
            break;
        }
    if (!pTarget)
        for (const auto& [h, mailbox] : m_mailboxes)
            if (mailbox.name == destination)
            {
                pTarget = &mailbox;
                break;
            }
    std::shared_ptr<Client> owner;
    if (pTarget)
        for (const auto& c : m_clients)
            if (c->id == pTarget->ownerId)
                owner = c;
    // A delivery needs both a matching mailbox and its owner among the listed clients.
    if (!pTarget || !owner)
    {
        answer(vr::VRMailboxError_UnknownAddress);
        return;
    }
    CHubWriter deliver;
    deliver.U64(pTarget->handle).Str(text);
    // None means only that the delivery was queued or written, not that the receiver has read it.
    Send(owner, Msg_MailboxDeliver, 0, deliver);
    answer(vr::VRMailboxError_None);
}

void CHubServer::BroadcastDirectoryLocked(bool bAdded, const Mailbox& mailbox)
{
    CHubWriter entry;
    // The same entry layout as the directory sent after HelloReply.
    entry.U32(bAdded ? 1 : 0).Str(mailbox.name).Str(mailbox.address);
    for (const auto& c : m_clients)
        if (c->bRegistered && BRuntimeProcess(c->role))
            Send(c, Msg_MailboxDirectory, 0, entry);
}

// Console id 0 goes to every open console and is also printed here when bPrintConsole is set. Any
// other id goes only to that console's owner, and an id that is not open drops the line silently.
void CHubServer::OnConsoleLog(const std::shared_ptr<Client>& client, CHubReader& reader)
{
    const uint64_t consoleId = reader.U64();
    const std::string logName = reader.Str();
    const uint32_t timeMs = reader.U32();
    const int32_t level = reader.I32();
    const std::string text = reader.Str();
    if (!reader.Ok())
        return;
    if (m_options.bPrintConsole && consoleId == 0)
    {
        std::string line = text;
        // Trailing CR and LF are stripped only for printing, since printf adds its own newline;
        // forwarded text is unchanged.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        printf("[console %u %s] %s\n", client->pid, logName.c_str(), line.c_str());
        fflush(stdout);
    }
    CHubWriter out;
    out.U64(consoleId).U32(client->pid).Str(logName).U32(timeMs).I32(level).Str(text);
    // The payload is built before m_mutex is taken, so the lock covers only the fan-out.
    std::lock_guard lock(m_mutex);
    for (const auto& [id, console] : m_consoles)
    {
        if (consoleId != 0 && consoleId != id)
            continue;
        for (const auto& c : m_clients)
            if (c->id == console.ownerId)
                Send(c, Msg_ConsoleLine, 0, out);
    }
}

void CHubServer::OnConsoleOpen(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader)
{
    const uint32_t targetPid = reader.U32();
    if (!reader.Ok())
    {
        SendResult(client, sequence, HubStatus_BadRequest, "malformed console request");
        return;
    }
    // Example: hub pid 1000 and counter 5 give 1000 << 32 | 5 = 4294967296005, sent back as
    // decimal text.
    std::lock_guard lock(m_mutex);
    // 64-bit ids: the hub's pid above a running count, so ids of two hubs
    // never meet.
    const uint64_t id = (static_cast<uint64_t>(getpid()) << 32) | m_unNextConsole++;
    // Owned by the requester, so OnClientGone closes it when that client goes.
    m_consoles[id] = Console{id, client->id, targetPid};
    SendResult(client, sequence, HubStatus_Ok, std::to_string(id));
    for (const auto& c : m_clients)
        if (c->bRegistered && BRuntimeProcess(c->role) && (targetPid == 0 || c->pid == targetPid))
            SendEventLocked(c, vr::VREvent_ConsoleOpened, vr::k_unTrackedDeviceIndexInvalid, id);
}

// An unknown id does nothing. ConsoleClosed goes to the same target set that got ConsoleOpened.
void CHubServer::CloseConsoleLocked(uint64_t id)
{
    auto it = m_consoles.find(id);
    if (it == m_consoles.end())
        return;
    const uint32_t targetPid = it->second.targetPid;
    m_consoles.erase(it);
    for (const auto& c : m_clients)
        if (c->bRegistered && BRuntimeProcess(c->role) && (targetPid == 0 || c->pid == targetPid))
            SendEventLocked(c, vr::VREvent_ConsoleClosed, vr::k_unTrackedDeviceIndexInvalid, id);
}

void CHubServer::SendEventLocked(const std::shared_ptr<Client>& client, uint32_t type, uint32_t device,
                                 uint64_t data)
{
    // Zero-initialised, so the bytes of fields left unset are zero in the raw record sent.
    vr::VREvent_t event{};
    event.eventType = type;
    event.trackedDeviceIndex = device;
    // Process events carry a 32-bit pid, everything else a 64-bit value.
    if (type == vr::VREvent_ProcessDisconnected)
        event.data.process.pid = static_cast<uint32_t>(data);
    else
        memcpy(event.data.raw, &data, sizeof(data));
    CHubWriter payload;
    // The payload is the struct's raw bytes, with no field encoding.
    payload.Raw(&event, sizeof(event));
    Send(client, Msg_Event, 0, payload);
}

// Returns the number of registered runtime processes the event was handed to; the sender of the
// request is counted too if it matches.
int CHubServer::PostEvent(uint32_t targetPid, uint32_t type, uint32_t device, uint64_t data)
{
    std::lock_guard lock(m_mutex);
    int reached = 0;
    for (const auto& c : m_clients)
        if (c->bRegistered && BRuntimeProcess(c->role) && (targetPid == 0 || c->pid == targetPid))
        {
            SendEventLocked(c, type, device, data);
            ++reached;
        }
    return reached;
}

// Runs on a launcher thread. Requester 0 is the hub's own launch: its report is always printed and
// handed to onOwnLaunchReport, never sent. Any other report is printed only with bPrintConsole,
// and it is dropped if its client is no longer listed.
void CHubServer::DeliverLaunchReport(uint64_t clientId, const Json::Value& report)
{
    const std::string text = CompactJson(report);
    if (m_options.bPrintConsole || clientId == 0)
    {
        printf("vrhub: launch %s\n", text.c_str());
        fflush(stdout);
    }
    if (clientId == 0)
    {
        if (m_options.onOwnLaunchReport)
            m_options.onOwnLaunchReport(report);
        return;
    }
    CHubWriter payload;
    payload.Str(text);
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_clients)
        if (c->id == clientId)
            Send(c, Msg_LaunchReport, 0, payload);
}

// The caller holds m_mutex. Unregistered clients are left out, and consoles are listed by id only.
Json::Value CHubServer::StatusLocked()
{
    Json::Value status;
    status["hubPid"] = static_cast<int>(getpid());
    status["namespace"] = GetSharedResourceNamespace();
    status["scenario"] = m_scenario.name;
    Json::Value& clients = status["clients"] = Json::Value(Json::arrayValue);
    for (const auto& c : m_clients)
    {
        if (!c->bRegistered)
            continue;
        Json::Value entry;
        entry["pid"] = c->pid;
        entry["program"] = c->program;
        entry["role"] = c->role;
        entry["applicationType"] = c->applicationType;
        clients.append(entry);
    }
    Json::Value& mailboxes = status["mailboxes"] = Json::Value(Json::arrayValue);
    for (const auto& [handle, mailbox] : m_mailboxes)
    {
        Json::Value entry;
        entry["name"] = mailbox.name;
        entry["address"] = mailbox.address;
        mailboxes.append(entry);
    }
    Json::Value& consoles = status["consoles"] = Json::Value(Json::arrayValue);
    for (const auto& [id, console] : m_consoles)
        consoles.append(static_cast<Json::UInt64>(id));
    return status;
}
} // namespace hub
