// JSON messaging between runtime processes over the runtime's named
// mailboxes. A process registers a mailbox under a name, gets an address for
// it, sends message text to other addresses and reads what arrives. These
// classes add what every user needs on top: parsing, dispatch to handlers by
// message type, the built-in "request_handlers" query, answers that carry the
// request's "message_id" back, forwarding, and request/reply exchanges with
// a time-out. A malformed message is logged and dropped; it never stops the
// mailbox or the process.
#pragma once

#include "ambrix_api.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Statuses are vr::EVRMailboxError values: 0 success, the client-side ones
// listed there, anything else passed through from the runtime.
using MailboxStatus = vr::EVRMailboxError;

class CVRMailboxBase
{
public:
    CVRMailboxBase() = default;
    virtual ~CVRMailboxBase();
    CVRMailboxBase(const CVRMailboxBase&) = delete;
    CVRMailboxBase& operator=(const CVRMailboxBase&) = delete;

    // Registers the mailbox under `name`. Opening an open mailbox gives up
    // the old registration first.
    virtual MailboxStatus Open(const std::string& name);
    // Unregisters the mailbox; it is closed afterwards whatever the runtime
    // answered, and that answer is returned. 3 when it was not open.
    virtual MailboxStatus Close();

    MailboxStatus SendMailboxMessage(const std::string& address, const std::string& text);
    // Reads and parses the next message. 1 when none waits, 11 when it is not
    // valid JSON (the message is then consumed).
    MailboxStatus GetNextMessageInternal(Json::Value* out);

    bool BIsOpen() const { return m_ulHandle != vr::k_ulInvalidMailbox; }
    const std::string& GetAddress() const { return m_strAddress; }

protected:
    std::string m_strAddress;
    vr::VRMailboxHandle_t m_ulHandle = vr::k_ulInvalidMailbox;
    std::vector<char> m_vecReceiveBuffer;
};

using MailboxHandlerFn = std::function<void(const Json::Value& message)>;

// A mailbox that dispatches each message to the handler registered for its
// "type" (case ignored). Used from one thread; handlers run on it.
class CVRMailbox : public CVRMailboxBase
{
public:
    CVRMailbox() = default;
    ~CVRMailbox() override;

    // Also registers the built-in "request_handlers" handler.
    MailboxStatus Open(const std::string& name) override;
    // Drops every handler, but only when the runtime confirmed the close.
    MailboxStatus Close() override;

    // Replaces any handler of the same (lower-cased) type.
    void RegisterMessageHandler(const std::string& type, MailboxHandlerFn handler);
    // Dispatches every waiting message, then returns. A message that is not
    // a JSON object, or whose handler trips over its content, is logged and
    // dropped.
    void ProcessMessages();
    // Sends `response`, with the request's "message_id", to the request's
    // "returnAddress"; 8 when the request has none.
    MailboxStatus SendMailboxResponse(const Json::Value& request, Json::Value&& response);
    // Re-sends every message of `type`, unchanged, to `destination`.
    void AutoForwardMessageType(const std::string& type, const std::string& destination);

    // Answers a "request_handlers" query with the registered types.
    void OnMbox_RequestHandlers(const Json::Value& message);

private:
    std::map<std::string, MailboxHandlerFn> m_mapHandlers;
};

// A mailbox for request/reply exchanges. Whole exchanges are serialised, so
// concurrent callers never read each other's replies.
class CVRReplyMailbox : public CVRMailboxBase
{
public:
    // `name` is a group name only; one with '/' is refused with 7.
    MailboxStatus Open(const std::string& name) override;

    // Sends `request` with a fresh "message_id" and this mailbox as
    // "returnAddress", then waits up to one second for the first message to
    // arrive. It is the reply when it carries the same id and the type
    // `expectedType`; any other first message is rejected with 12. 10 when
    // nothing arrived in time.
    MailboxStatus SendMailboxMessageAndWaitForResponse(const std::string& destination, Json::Value&& request,
                                                       const std::string& expectedType, Json::Value* out);

private:
    std::mutex m_mutex;
    uint32_t m_unNextMessageId = 0;
};
