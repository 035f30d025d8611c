/*
 * Implements JSON messaging over runtime mailboxes in three layers. CVRMailboxBase owns the
 * runtime handle, the registered address and a reusable receive buffer, and turns each raw message
 * into parsed JSON. CVRMailbox drains that stream in ProcessMessages and hands each object to the
 * handler keyed by its lower-cased "type". CVRReplyMailbox sends one request and polls the same
 * stream for its reply. Every operation first fetches the runtime interface and returns
 * NoInterface without it; sending, reading and closing also need a prior successful Open. Requests
 * and replies are paired through the "message_id" and "returnAddress" fields that the requester
 * writes and SendMailboxResponse echoes back.
 */
#include "vrmailbox.h"

#include "ambrix_internal.h"
#include "jsontools.h"
#include "logrouter.h"
#include "strtools_public.h"
#include "systemtime.h"
#include "threadtools.h"
#include "vrassert.h"

#include <cstring>
#include <utility>

namespace
{
// Starting size of the receive buffer; reads grow it to the size the runtime reports, and it never
// shrinks.
constexpr uint32_t k_unInitialReceiveBufferSize = 1024;
// The reply wait polls every k_unReplyPollMs, so one exchange makes at most about 500 reads before
// it times out.
constexpr double k_flReplyTimeoutSeconds = 1.0;
constexpr unsigned k_unReplyPollMs = 2;

std::string StyledText(const Json::Value& value)
{
    // Every outgoing message is serialised with this indented writer.
    return Json::StyledWriter().write(value);
}

// A message's type, lower-cased; "" when it has none or it is not a text.
std::string MessageType(const Json::Value& message)
{
    // Callers pass only objects; a missing key reads as null, so a message with no type maps to
    // "".
    const Json::Value& type = message["type"];
    return type.isString() ? StringToLower(type.asString()) : std::string();
}
} // namespace

// ---------------------------------------------------------------------------
// CVRMailboxBase

CVRMailboxBase::~CVRMailboxBase()
{
    // When the mailbox was never opened this returns NotOpen and touches nothing.
    CVRMailboxBase::Close();
}

MailboxStatus CVRMailboxBase::Open(const std::string& name)
{
    vr::IVRMailbox* mailbox = vr_internal::VRMailbox();
    if (!mailbox)
        return vr::VRMailboxError_NoInterface;
    // Allocated here so the first read already has room.
    if (m_vecReceiveBuffer.empty())
        m_vecReceiveBuffer.resize(k_unInitialReceiveBufferSize);

    // A second open replaces the registration rather than leaving the old
    // one behind in the runtime with nobody reading it.
    if (m_ulHandle != vr::k_ulInvalidMailbox)
        CVRMailboxBase::Close();

    vr::VRMailboxHandle_t handle = vr::k_ulInvalidMailbox;
    // Zero-filled, and measured with strnlen below, so an address the runtime leaves unterminated
    // still yields a bounded string.
    char address[vr::k_unMailboxAddressBufferSize] = {};
    MailboxStatus status = mailbox->RegisterMailbox(name.c_str(), &handle, address, sizeof(address));
    // On failure the handle stays invalid, so a reopen that fails leaves the mailbox closed, with
    // its old registration already gone.
    if (status != vr::VRMailboxError_None)
        return status;
    m_ulHandle = handle;
    m_strAddress.assign(address, strnlen(address, sizeof(address)));
    return vr::VRMailboxError_None;
}

MailboxStatus CVRMailboxBase::Close()
{
    vr::IVRMailbox* mailbox = vr_internal::VRMailbox();
    if (!mailbox)
        return vr::VRMailboxError_NoInterface;
    if (m_ulHandle == vr::k_ulInvalidMailbox)
        return vr::VRMailboxError_NotOpen;
    // Local state is cleared whatever the runtime answers, so the object always counts as closed
    // afterwards.
    MailboxStatus status = mailbox->UndoRegisterMailbox(m_ulHandle);
    m_strAddress.clear();
    m_ulHandle = vr::k_ulInvalidMailbox;
    return status;
}

MailboxStatus CVRMailboxBase::SendMailboxMessage(const std::string& address, const std::string& text)
{
    vr::IVRMailbox* mailbox = vr_internal::VRMailbox();
    if (!mailbox)
        return vr::VRMailboxError_NoInterface;
    VR_ASSERT(m_ulHandle != vr::k_ulInvalidMailbox);
    if (m_ulHandle == vr::k_ulInvalidMailbox)
        return vr::VRMailboxError_NotOpen;
    return mailbox->SendMessage(m_ulHandle, address.c_str(), text.c_str());
}

MailboxStatus CVRMailboxBase::GetNextMessageInternal(Json::Value* out)
{
    vr::IVRMailbox* mailbox = vr_internal::VRMailbox();
    if (!mailbox)
        return vr::VRMailboxError_NoInterface;
    if (m_ulHandle == vr::k_ulInvalidMailbox)
        return vr::VRMailboxError_NotOpen;
    if (m_vecReceiveBuffer.empty())
        m_vecReceiveBuffer.resize(k_unInitialReceiveBufferSize);

    // Two-pass read. With a 1024-byte buffer and a reported need of 3000, the first read fails,
    // the buffer grows to 3000 and the message is read again.
    uint32_t needed = 0;
    MailboxStatus status = mailbox->ReadMessage(m_ulHandle, m_vecReceiveBuffer.data(),
                                                static_cast<uint32_t>(m_vecReceiveBuffer.size()), &needed);
    if (status == vr::VRMailboxError_BufferTooSmall)
    {
        if (needed <= m_vecReceiveBuffer.size() || needed > vr::k_unMailboxMessageMaxSize)
        {
            // Either the runtime contradicts itself or the message is larger
            // than any this process accepts; nothing is allocated for it.
            Log("Mailbox %s cannot read a message of %u bytes (buffer %zu, limit %u)\n", m_strAddress.c_str(),
                needed, m_vecReceiveBuffer.size(), vr::k_unMailboxMessageMaxSize);
            return vr::VRMailboxError_BufferTooSmall;
        }
        // The grown size is kept for later reads.
        m_vecReceiveBuffer.resize(needed);
        status = mailbox->ReadMessage(m_ulHandle, m_vecReceiveBuffer.data(),
                                      static_cast<uint32_t>(m_vecReceiveBuffer.size()), &needed);
    }
    // This also returns a failure from the second read, including another BufferTooSmall.
    if (status != vr::VRMailboxError_None)
        return status;

    // The text ends at its NUL, and never past the buffer.
    const std::string text(m_vecReceiveBuffer.data(),
                           strnlen(m_vecReceiveBuffer.data(), m_vecReceiveBuffer.size()));
    Json::Value parsed;
    std::string error;
    // ReadJsonFromString may fail without a message, so a generic one is supplied; either way the
    // message has already been consumed.
    if (text.empty())
        error = "empty message";
    else if (ReadJsonFromString(text, parsed, &error) != k_nJsonReadOk && error.empty())
        error = "unreadable message";
    if (!error.empty())
    {
        Log("Parse failed for JSON message in mailbox %s: %s\n", m_strAddress.c_str(), error.c_str());
        return vr::VRMailboxError_InvalidJson;
    }
    // A null `out` reads and discards the message.
    if (out)
        *out = std::move(parsed);
    return vr::VRMailboxError_None;
}

// ---------------------------------------------------------------------------
// CVRMailbox

CVRMailbox::~CVRMailbox()
{
    // The handlers go first (they may refer to their owner), then the base
    // destructor closes the mailbox.
    m_mapHandlers.clear();
}

MailboxStatus CVRMailbox::Open(const std::string& name)
{
    // The base Open closes through its own Close, so reopening keeps the registered handlers; only
    // the built-in one is replaced.
    MailboxStatus status = CVRMailboxBase::Open(name);
    if (status == vr::VRMailboxError_None)
        RegisterMessageHandler("request_handlers",
                               [this](const Json::Value& message) { OnMbox_RequestHandlers(message); });
    return status;
}

MailboxStatus CVRMailbox::Close()
{
    MailboxStatus status = CVRMailboxBase::Close();
    if (status == vr::VRMailboxError_None)
        m_mapHandlers.clear();
    return status;
}

void CVRMailbox::RegisterMessageHandler(const std::string& type, MailboxHandlerFn handler)
{
    // Keys are lower-cased to match MessageType, so "Ping" and "ping" share one entry.
    m_mapHandlers[StringToLower(type)] = std::move(handler);
}

void CVRMailbox::ProcessMessages()
{
    if (!vr_internal::VRMailbox())
        return;
    for (;;)
    {
        Json::Value message;
        // Any non-success status ends this pass. After InvalidJson the bad message is consumed,
        // but the ones behind it wait for the next call.
        if (GetNextMessageInternal(&message) != vr::VRMailboxError_None)
            return;
        if (!message.isObject())
        {
            Log("Mailbox %s received a message that is not a JSON object\n", m_strAddress.c_str());
            continue;
        }
        const std::string type = MessageType(message);
        auto it = m_mapHandlers.find(type);
        // An empty function counts as no handler.
        if (it == m_mapHandlers.end() || !it->second)
        {
            Log("Mailbox %s received message %s, which it didn't have a handler for\n", m_strAddress.c_str(),
                type.c_str());
            continue;
        }
        // A copy: the handler may replace or drop its own table entry.
        MailboxHandlerFn handler = it->second;
        // Only JSON library exceptions are caught here; any other exception leaves
        // ProcessMessages.
        try
        {
            handler(message);
        }
        catch (const Json::Exception& e)
        {
            Log("Mailbox %s message %s: exception thrown in JSON library: %s\n", m_strAddress.c_str(),
                type.c_str(), e.what());
        }
    }
}

MailboxStatus CVRMailbox::SendMailboxResponse(const Json::Value& request, Json::Value&& response)
{
    if (!request.isObject())
        return vr::VRMailboxError_NoReturnAddress;
    const Json::Value& returnAddress = request["returnAddress"];
    if (!returnAddress.isString() || returnAddress.asString().empty())
        return vr::VRMailboxError_NoReturnAddress;
    // A null response becomes an object when "message_id" is assigned below.
    if (!response.isObject() && !response.isNull())
    {
        Log("Mailbox %s: a response must be a JSON object\n", m_strAddress.c_str());
        return vr::VRMailboxError_InvalidJson;
    }
    // A request without "message_id" gets a null one back.
    response["message_id"] = request["message_id"];
    return SendMailboxMessage(returnAddress.asString(), StyledText(response));
}

void CVRMailbox::AutoForwardMessageType(const std::string& type, const std::string& destination)
{
    // The message keeps its own "returnAddress", so the destination replies to the original
    // sender. The lambda captures `this`, so the handler must not outlive the mailbox.
    RegisterMessageHandler(type, [this, destination](const Json::Value& message)
                           { SendMailboxMessage(destination, StyledText(message)); });
}

void CVRMailbox::OnMbox_RequestHandlers(const Json::Value& message)
{
    // The runtime is only queried when there is somewhere to answer; SendMailboxResponse also
    // refuses an empty address.
    if (!message.isObject() || !message["returnAddress"].isString())
        return;
    Json::Value response(Json::objectValue);
    response["type"] = "request_handlers_response";
    Json::Value& handlers = response["handlers"];
    handlers = Json::Value(Json::arrayValue);
    // The map is ordered, so the list is alphabetical, and the built-in type is left out.
    for (const auto& [type, handler] : m_mapHandlers)
    {
        if (type != "request_handlers")
            handlers.append(type);
    }
    SendMailboxResponse(message, std::move(response));
}

// ---------------------------------------------------------------------------
// CVRReplyMailbox

MailboxStatus CVRReplyMailbox::Open(const std::string& name)
{
    if (name.find('/') != std::string::npos)
    {
        Log("CVRReplyMailbox requires that the user only specify a group name so the full name can be "
            "unique: %s\n",
            name.c_str());
        return vr::VRMailboxError_NameNotAllowed;
    }
    return CVRMailboxBase::Open(name);
}

MailboxStatus CVRReplyMailbox::SendMailboxMessageAndWaitForResponse(const std::string& destination,
                                                                    Json::Value&& request,
                                                                    const std::string& expectedType,
                                                                    Json::Value* out)
{
    // Held for the whole exchange, including up to the full reply wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value reply;
    // Without `out`, the reply is parsed into a local and dropped.
    Json::Value& target = out ? *out : reply;

    if (!request.isObject() && !request.isNull())
    {
        Log("CVRReplyMailbox %s: a request must be a JSON object\n", m_strAddress.c_str());
        return vr::VRMailboxError_InvalidJson;
    }
    // Ids start at 0 and wrap after 2^32 requests. Because a missing id reads as 0, the exchange
    // that gets id 0 accepts a reply that carries no "message_id".
    const uint32_t messageId = m_unNextMessageId++;
    // A null request becomes an object here.
    request["message_id"] = messageId;
    request["returnAddress"] = m_strAddress;

    MailboxStatus status = SendMailboxMessage(destination, StyledText(request));
    if (status != vr::VRMailboxError_None)
        return status;

    const uint64_t deadline = GetSystemTimeInTicks() + SecondsToSystemTicks(k_flReplyTimeoutSeconds);
    while (GetSystemTimeInTicks() < deadline)
    {
        // The sleep comes before each read, so the first read is at least k_unReplyPollMs after
        // the send.
        ThreadSleep(k_unReplyPollMs);
        status = GetNextMessageInternal(&target);
        if (status == vr::VRMailboxError_NoMessage)
            continue;
        // Errors other than an empty queue, such as InvalidJson, end the exchange at once.
        if (status != vr::VRMailboxError_None)
            return status;

        // The first message decides: it is the reply or it is rejected.
        // An id that is missing reads as 0; one that is not an unsigned
        // 32-bit number matches no request.
        const Json::Value& received = target;
        const bool isObject = received.isObject();
        const Json::Value& idValue = isObject ? received["message_id"] : Json::Value::nullSingleton();
        // With request id 5, {"message_id":5} passes, while {"message_id":"5"} or
        // {"message_id":-1} does not.
        const bool idUsable = idValue.isNull() || idValue.isUInt();
        const uint32_t receivedId = idValue.isUInt() ? idValue.asUInt() : 0;
        const std::string receivedType = isObject ? MessageType(received) : std::string();
        if (!isObject || !idUsable || receivedId != messageId)
        {
            // Cleared so the caller's `out` never holds a rejected message.
            target = Json::Value();
            Log("Sent message id %u, received %u (%s). Rejecting response.\n", messageId, receivedId,
                receivedType.c_str());
            return vr::VRMailboxError_ReplyRejected;
        }
        // receivedType is lower-cased but expectedType is compared as given, so an expectedType
        // with capitals never matches.
        if (receivedType != expectedType)
        {
            target = Json::Value();
            Log("Expected response %s, received %s. Rejecting response.\n", expectedType.c_str(),
                receivedType.c_str());
            return vr::VRMailboxError_ReplyRejected;
        }
        return vr::VRMailboxError_None;
    }
    // On time-out `out` is left as the caller passed it, since an empty queue writes nothing to
    // it.
    Log("Timed out waiting for reply of type %s from %s\n", expectedType.c_str(), destination.c_str());
    return vr::VRMailboxError_TimedOut;
}
