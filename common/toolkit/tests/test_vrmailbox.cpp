/*
 * Tests CVRMailbox and CVRReplyMailbox against CFakeMailboxInterface, an in-process fake of the
 * mailbox interface. The Mailbox fixture installs the fake as the only interface returned for
 * "IVRMailbox_002" and records log lines and assertion messages for the tests to check. The tests
 * cover open and close, dispatch by lower-cased type, malformed input, buffer growth for long
 * messages, responses carrying the request's message id, the handler-list request, forwarding, and
 * the reply mailbox's send-and-wait exchange. CResponder polls a mailbox on its own thread and
 * answers pings, giving the reply-mailbox tests a live peer. TearDown removes the interfaces so
 * every test starts without them.
 */
#include "vrmailbox.h"

#include "ambrix_internal.h"
#include "fake_mailbox.h"
#include "logrouter.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    // The parse result is ignored; callers pass only well-formed text.
    Json::Reader().parse(text, value);
    return value;
}

// FastWriter gives compact single-line JSON, which the tests inject as raw message text.
std::string Text(const Json::Value& value)
{
    return Json::FastWriter().write(value);
}

// Installs the in-process mailbox interface and records log lines.
class Mailbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fake is installed before any mailbox is built, so construction and Open can find the
        // interface.
        Install(&m_fake);
        ASSERT_TRUE(m_log.Initialize(
            [this](ELogLevel, const char* text, void*)
            {
                // CResponder runs handlers on another thread and they may log, so the list is
                // guarded.
                std::lock_guard<std::mutex> lock(m_logMutex);
                m_logLines.emplace_back(text);
            },
            nullptr));
        ASSERT_TRUE(m_assert.Initialize([this](const char* message, const char*, unsigned, bool, void*, bool*)
                                        { m_asserts.emplace_back(message); },
                                        nullptr));
    }
    void TearDown() override { vr_internal::CleanupInternalInterfaces(); }

    // Earlier interfaces are removed first. The factory returns the given mailbox only for
    // "IVRMailbox_002" and nullptr for any other version string.
    static void Install(vr::IVRMailbox* mailbox)
    {
        vr_internal::CleanupInternalInterfaces();
        vr_internal::InitInternalInterfaces(
            [mailbox](const char* version) -> void*
            { return strcmp(version, "IVRMailbox_002") == 0 ? mailbox : nullptr; },
            false);
    }

    // True when any recorded line contains the text as a substring.
    bool Logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_logLines)
        {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Reads the next message of `box`, which must be there.
    Json::Value Receive(CVRMailboxBase& box)
    {
        // An EXPECT rather than an ASSERT, so a missing message fails the test but still returns a
        // value.
        Json::Value message;
        EXPECT_EQ(box.GetNextMessageInternal(&message), vr::VRMailboxError_None);
        return message;
    }

    CFakeMailboxInterface m_fake;
    CLogCallback m_log;
    CAssertCallback m_assert;
    std::mutex m_logMutex;
    std::vector<std::string> m_logLines;
    std::vector<std::string> m_asserts;
};

TEST_F(Mailbox, WithoutTheInterfaceEveryOperationSaysSo)
{
    // With the interfaces removed, every call returns NoInterface. ProcessMessages returns no
    // status and only has to return.
    vr_internal::CleanupInternalInterfaces();
    CVRMailbox box;
    EXPECT_EQ(box.Open("nerin_mailbox"), vr::VRMailboxError_NoInterface);
    EXPECT_EQ(box.Close(), vr::VRMailboxError_NoInterface);
    EXPECT_EQ(box.SendMailboxMessage("mbox:x", "{}"), vr::VRMailboxError_NoInterface);
    Json::Value out;
    EXPECT_EQ(box.GetNextMessageInternal(&out), vr::VRMailboxError_NoInterface);
    box.ProcessMessages();
    CVRReplyMailbox reply;
    EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:x", Json::Value(), "t", &out),
              vr::VRMailboxError_NoInterface);
}

TEST_F(Mailbox, OpenCloseAndTheHandlerTable)
{
    CVRMailbox box;
    int calls = 0;
    // Registration does not need an open mailbox.
    box.RegisterMessageHandler("Kept", [&](const Json::Value&) { ++calls; });

    // Never opened: 3, nothing sent, handlers kept.
    EXPECT_EQ(box.Close(), vr::VRMailboxError_NotOpen);
    EXPECT_EQ(box.SendMailboxMessage("mbox:peer", "{}"), vr::VRMailboxError_NotOpen);
    // Of the two calls above, exactly one raises this assertion.
    EXPECT_EQ(m_asserts, std::vector<std::string>{"m_ulHandle != vr::k_ulInvalidMailbox"});

    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    EXPECT_TRUE(box.BIsOpen());
    EXPECT_EQ(box.GetAddress(), "mbox:host");
    // The message type is lower-case while the handler was registered as "Kept", so the registered
    // name is matched without regard to case.
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"kept"})"));
    box.ProcessMessages();
    EXPECT_EQ(calls, 1);

    // Opening again replaces the registration instead of leaking it.
    ASSERT_EQ(box.Open("host2"), vr::VRMailboxError_None);
    // The fake holds one registration, so the second Open released the first.
    EXPECT_EQ(m_fake.m_boxes.size(), 1u);
    EXPECT_EQ(box.GetAddress(), "mbox:host2");

    // A close the runtime refuses still closes, but keeps the handlers.
    m_fake.m_unregisterStatus = vr::VRMailboxError_IPCFailed;
    // The refused status is returned, yet the mailbox reports closed with an empty address.
    EXPECT_EQ(box.Close(), vr::VRMailboxError_IPCFailed);
    EXPECT_FALSE(box.BIsOpen());
    EXPECT_EQ(box.GetAddress(), "");
    m_fake.m_unregisterStatus = vr::VRMailboxError_None;
    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    // "KEPT" still reaches the handler kept from before the refused close.
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"KEPT"})"));
    box.ProcessMessages();
    EXPECT_EQ(calls, 2);

    // A confirmed close drops them all.
    EXPECT_EQ(box.Close(), vr::VRMailboxError_None);
    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"kept"})"));
    box.ProcessMessages();
    // The handler was dropped, so the count stays at 2 and the message is logged as unhandled.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(Logged("Mailbox mbox:host received message kept, which it didn't have a handler for\n"));

    // A name the runtime refuses leaves the mailbox closed with its status.
    CVRMailbox other;
    // "host" is still registered by box, so the fake refuses the name.
    EXPECT_EQ(other.Open("host"), vr::VRMailboxError_NameInUse);
    EXPECT_FALSE(other.BIsOpen());

    // Destruction unregisters.
    int unregisters = m_fake.m_unregisterCalls;
    {
        // Leaving this scope must cause exactly one unregister call.
        CVRMailbox temporary;
        ASSERT_EQ(temporary.Open("temporary"), vr::VRMailboxError_None);
    }
    EXPECT_EQ(m_fake.m_unregisterCalls, unregisters + 1);
}

TEST_F(Mailbox, DispatchesByLowerCasedTypeOneMessageAtATime)
{
    CVRMailbox box;
    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    std::vector<std::string> seen;
    box.RegisterMessageHandler("Nerin_Dump_History", [&](const Json::Value& message)
                               { seen.push_back("dump:" + message["n"].asString()); });
    // The two names differ only in case, so this registration replaces the first; both messages go
    // to "replaced".
    box.RegisterMessageHandler("nerin_dump_history", [&](const Json::Value& message)
                               { seen.push_back("replaced:" + message["n"].asString()); });
    // A handler that replaces itself while running.
    box.RegisterMessageHandler("once",
                               [&](const Json::Value& message)
                               {
                                   std::string n = message["n"].asString();
                                   // Messages 5 and 6 are both "once". 5 runs the first handler,
                                   // which installs its replacement, and 6 then runs the
                                   // replacement, so the handler is looked up again for each
                                   // message.
                                   box.RegisterMessageHandler("once", [&](const Json::Value&)
                                                              { seen.push_back("second"); });
                                   seen.push_back("first:" + n);
                               });

    // Message 3 has no type and message 4 a numeric type. No handler takes either, and both are
    // logged with an empty type.
    for (const char* text :
         {R"({"type":"NERIN_DUMP_HISTORY","n":"1"})", R"({"type":"nerin_dump_history","n":"2"})",
          R"({"n":"3"})", R"({"type":7,"n":"4"})", R"({"type":"once","n":"5"})",
          R"({"type":"ONCE","n":"6"})"})
        ASSERT_TRUE(m_fake.Inject("mbox:host", text));
    box.ProcessMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"replaced:1", "replaced:2", "first:5", "second"}));
    EXPECT_TRUE(Logged("Mailbox mbox:host received message , which it didn't have a handler for\n"));
    // One ProcessMessages call drains every queued message.
    EXPECT_EQ(m_fake.QueuedAt("mbox:host"), 0u);

    // A handler for "" takes messages without a (text) type.
    box.RegisterMessageHandler("", [&](const Json::Value& message)
                               { seen.push_back("untyped:" + message["n"].asString()); });
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"n":"7"})"));
    // A null type is treated like a missing one; 7 and 8 arrive in queue order.
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":null,"n":"8"})"));
    box.ProcessMessages();
    EXPECT_EQ(seen.back(), "untyped:8");
    EXPECT_EQ(seen[seen.size() - 2], "untyped:7");
}

TEST_F(Mailbox, MalformedMessagesCostOnlyThemselves)
{
    CVRMailbox box;
    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    int good = 0;
    // This handler throws from asInt when count is an object or a non-numeric string, so it never
    // adds to good.
    box.RegisterMessageHandler("good", [&](const Json::Value&) { ++good; });
    // A handler that trips over a payload of the wrong type.
    box.RegisterMessageHandler("strict",
                               [&](const Json::Value& message) { good += message["count"].asInt(); });

    // 100000 levels of nesting are expected to make the JSON library throw while parsing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string bad[] = {
        "not json at all",
        "",
        "[1, 2, 3]",
        "5",
        "\"text\"",
        R"({"type": "good")",
        R"({"type": "strict", "count": {"nested": true}})",
        R"({"type": "strict", "count": "many"})",
        R"({"type": ["good"]})",
        deep,
    };
    // Each bad message is followed by a good one, so good must end equal to the number of bad
    // entries, 10. The pass limit of 20 below ends the test if the queue never empties.
    for (const std::string& text : bad)
    {
        ASSERT_TRUE(m_fake.Inject("mbox:host", text));
        ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"good"})"));
    }
    // A parse failure ends a pass; the following passes go on with the rest.
    for (int pass = 0; pass < 20 && m_fake.QueuedAt("mbox:host") > 0; ++pass)
        box.ProcessMessages();
    EXPECT_EQ(m_fake.QueuedAt("mbox:host"), 0u);
    EXPECT_EQ(good, static_cast<int>(std::size(bad)));
    EXPECT_TRUE(Logged("Parse failed for JSON message in mailbox mbox:host: "));
    // The deeply nested input is reported through the library's exception text.
    EXPECT_TRUE(Logged("exception thrown in JSON library"));

    ASSERT_TRUE(m_fake.Inject("mbox:host", "{ broken"));
    // out starts as 7 only to hold a non-null value. The second call finds nothing, so the broken
    // message was removed by the first.
    Json::Value out(7);
    EXPECT_EQ(box.GetNextMessageInternal(&out), vr::VRMailboxError_InvalidJson);
    EXPECT_EQ(box.GetNextMessageInternal(&out), vr::VRMailboxError_NoMessage);
}

TEST_F(Mailbox, LongMessagesAreReadAfterOneResize)
{
    CVRMailbox box;
    ASSERT_EQ(box.Open("host"), vr::VRMailboxError_None);
    std::vector<size_t> sizes;
    box.RegisterMessageHandler("big", [&](const Json::Value& message)
                               { sizes.push_back(message["data"].asString().size()); });

    // 5000 bytes need a grown buffer. The 3000-byte message then fits in it, so only two reads are
    // needed. 2 MiB needs another growth.
    for (size_t length : {5000u, 3000u, 2u * 1024u * 1024u})
    {
        Json::Value message;
        message["type"] = "big";
        message["data"] = std::string(length, 'x');
        ASSERT_TRUE(m_fake.Inject("mbox:host", Text(message)));
        int before = m_fake.m_readCalls;
        box.ProcessMessages();
        // The read that found it too small, the read into the grown buffer,
        // the read that found nothing; no resize for a smaller message.
        EXPECT_EQ(m_fake.m_readCalls - before, length == 3000u ? 2 : 3) << length;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{5000u, 3000u, 2u * 1024u * 1024u}));

    // A runtime claiming an absurd size gets nothing allocated; the message
    // stays where it is and nothing crashes.
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"big","data":""})"));
    // The fake reports a needed size near 4 GiB. The read returns BufferTooSmall, and the message
    // stays queued through a following ProcessMessages.
    m_fake.m_forcedNeededSize = 0xFFFFFFF0u;
    Json::Value out;
    EXPECT_EQ(box.GetNextMessageInternal(&out), vr::VRMailboxError_BufferTooSmall);
    box.ProcessMessages();
    EXPECT_EQ(m_fake.QueuedAt("mbox:host"), 1u);

    // A runtime that fills the buffer exactly, without a terminating NUL.
    m_fake.m_forcedNeededSize = 0;
    // With the forced size cleared, the message held back above is delivered.
    box.ProcessMessages();
    Json::Value exact;
    exact["type"] = "big";
    exact["data"] = std::string(8000, 'y');
    const std::string exactText = Text(exact);
    ASSERT_TRUE(m_fake.Inject("mbox:host", exactText));
    // The fake reports exactly the text length and writes no NUL, yet the handler must still see
    // all 8000 bytes.
    m_fake.m_forcedNeededSize = static_cast<uint32_t>(exactText.size());
    m_fake.m_omitTerminator = true;
    box.ProcessMessages();
    EXPECT_EQ(sizes.back(), 8000u);
}

TEST_F(Mailbox, ResponsesCarryTheRequestIdToTheReturnAddress)
{
    CVRMailbox host;
    CVRMailbox client;
    ASSERT_EQ(host.Open("host"), vr::VRMailboxError_None);
    ASSERT_EQ(client.Open("client"), vr::VRMailboxError_None);

    struct Case
    {
        const char* request;
        vr::EVRMailboxError status;
    };
    // A missing, empty or non-string returnAddress, or a request that is not an object, gives
    // NoReturnAddress. An address the fake does not know passes its UnknownAddress through.
    const Case cases[] = {
        {R"({"type":"q"})", vr::VRMailboxError_NoReturnAddress},
        {R"({"type":"q","returnAddress":""})", vr::VRMailboxError_NoReturnAddress},
        {R"({"type":"q","returnAddress":5})", vr::VRMailboxError_NoReturnAddress},
        {R"([1])", vr::VRMailboxError_NoReturnAddress},
        {R"({"type":"q","returnAddress":"mbox:nobody"})", vr::VRMailboxError_UnknownAddress},
        {R"({"type":"q","returnAddress":"mbox:client","message_id":41})", vr::VRMailboxError_None},
        {R"({"type":"q","returnAddress":"mbox:client"})", vr::VRMailboxError_None},
    };
    for (const Case& c : cases)
    {
        Json::Value response;
        response["type"] = "q_response";
        response["payload"] = 3;
        EXPECT_EQ(host.SendMailboxResponse(Parse(c.request), std::move(response)), c.status) << c.request;
    }
    Json::Value first = Receive(client);
    EXPECT_EQ(first["type"].asString(), "q_response");
    // message_id is copied from the request, 41 here.
    EXPECT_EQ(first["message_id"].asUInt(), 41u);
    EXPECT_EQ(first["payload"].asInt(), 3);
    Json::Value second = Receive(client);
    // A request without an id yields an explicit null message_id in the response, not an absent
    // one.
    EXPECT_TRUE(second.isMember("message_id"));
    EXPECT_TRUE(second["message_id"].isNull());

    // A response that is not an object is rejected before anything is sent.
    EXPECT_EQ(
        host.SendMailboxResponse(Parse(R"({"returnAddress":"mbox:client"})"), Json::Value(Json::arrayValue)),
        vr::VRMailboxError_InvalidJson);
}

TEST_F(Mailbox, RequestHandlersListsEveryOtherTypeInByteOrder)
{
    CVRMailbox host;
    CVRMailbox client;
    ASSERT_EQ(host.Open("host"), vr::VRMailboxError_None);
    ASSERT_EQ(client.Open("client"), vr::VRMailboxError_None);
    // "Zeta" and "zeta" collapse into one lower-cased name.
    for (const char* type : {"nerin_dump_history", "Get_Debug_Commands", "_private", "Zeta", "zeta"})
        host.RegisterMessageHandler(type, [](const Json::Value&) {});

    ASSERT_TRUE(m_fake.Inject("mbox:host",
                              R"({"type":"Request_Handlers","returnAddress":"mbox:client","message_id":9})"));
    // These two requests have no usable return address, so they produce no answer; the final check
    // confirms that nothing else reached the client.
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"request_handlers"})"));
    ASSERT_TRUE(m_fake.Inject("mbox:host", R"({"type":"request_handlers","returnAddress":["mbox:client"]})"));
    host.ProcessMessages();

    Json::Value answer = Receive(client);
    EXPECT_EQ(answer["type"].asString(), "request_handlers_response");
    EXPECT_EQ(answer["message_id"].asUInt(), 9u);
    std::vector<std::string> handlers;
    for (const Json::Value& handler : answer["handlers"])
        handlers.push_back(handler.asString());
    // The names are sorted by byte value, so "_private" (0x5F) comes before the lower-case
    // letters. request_handlers itself is not listed.
    EXPECT_EQ(handlers,
              (std::vector<std::string>{"_private", "get_debug_commands", "nerin_dump_history", "zeta"}));
    Json::Value nothing;
    EXPECT_EQ(client.GetNextMessageInternal(&nothing), vr::VRMailboxError_NoMessage);
}

TEST_F(Mailbox, ForwardedMessagesArriveUnchanged)
{
    CVRMailbox host;
    CVRMailbox sink;
    ASSERT_EQ(host.Open("host"), vr::VRMailboxError_None);
    ASSERT_EQ(sink.Open("sink"), vr::VRMailboxError_None);
    // The type is matched without regard to case, so "TELEMETRY" is forwarded.
    host.AutoForwardMessageType("Telemetry", "mbox:sink");
    const char* original = R"({"type":"TELEMETRY","values":[1,2.5,"x"],"nested":{"a":null}})";
    ASSERT_TRUE(m_fake.Inject("mbox:host", original));
    host.ProcessMessages();
    // The forwarded message equals the original as JSON, including the type's original case and
    // the nested null.
    EXPECT_EQ(Receive(sink), Parse(original));
}

// Answers every "ping" with a "ping_response" echoing its "n", on its own
// thread, until stopped.
class CResponder
{
public:
    // The box is opened and the handler registered before the thread starts, so the thread never
    // sees a half-built mailbox.
    explicit CResponder(const char* name)
    {
        EXPECT_EQ(m_box.Open(name), vr::VRMailboxError_None);
        m_box.RegisterMessageHandler("ping",
                                     [this](const Json::Value& request)
                                     {
                                         Json::Value response;
                                         response["type"] = m_replyType;
                                         response["n"] = request["n"];
                                         // The request's message_id is copied into the response,
                                         // which lets the reply mailbox match it.
                                         m_box.SendMailboxResponse(request, std::move(response));
                                     });
        m_thread = std::thread(
            [this]
            {
                while (!m_stop)
                {
                    m_box.ProcessMessages();
                    // The thread sleeps briefly between polls rather than spinning.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
    }
    // The thread is joined before the destructor returns, so it has stopped before m_box, a
    // member, is destroyed.
    ~CResponder()
    {
        m_stop = true;
        m_thread.join();
    }

    std::string m_replyType = "ping_response";

private:
    CVRMailbox m_box;
    // m_thread is declared last and started in the constructor body, after m_box and m_stop exist.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(Mailbox, ReplyMailboxExchangesAndRejections)
{
    CVRReplyMailbox reply;
    // A name containing '/' is refused, and the log explains that only a group name is accepted.
    EXPECT_EQ(reply.Open("group/name"), vr::VRMailboxError_NameNotAllowed);
    EXPECT_TRUE(
        Logged("CVRReplyMailbox requires that the user only specify a group name so the full name can be "
               "unique: group/name\n"));
    ASSERT_EQ(reply.Open("replies"), vr::VRMailboxError_None);

    Json::Value out;
    {
        CResponder responder("server");
        for (int n = 0; n < 3; ++n)
        {
            Json::Value request;
            request["type"] = "ping";
            request["n"] = n;
            ASSERT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:server", std::move(request),
                                                                 "ping_response", &out),
                      vr::VRMailboxError_None);
            EXPECT_EQ(out["n"].asInt(), n);
            // Ids are assigned in sequence from 0 on this mailbox, so request n carries id n.
            EXPECT_EQ(out["message_id"].asUInt(), static_cast<unsigned>(n));
        }

        // The expected type is compared as written; replies are lower-cased.
        Json::Value request;
        request["type"] = "ping";
        // This request takes id 3, and the responder's reply type is lower-case, so an expected
        // type differing in case rejects it and out is left null.
        EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:server", std::move(request),
                                                             "Ping_Response", &out),
                  vr::VRMailboxError_ReplyRejected);
        EXPECT_TRUE(out.isNull());
        EXPECT_TRUE(Logged("Expected response Ping_Response, received ping_response. Rejecting response.\n"));

        // A stray message in the reply mailbox is rejected, not skipped.
        const char* strays[] = {R"({"type":"ping_response","message_id":99})", R"([1])",
                                R"({"type":"ping_response","message_id":"5"})",
                                R"({"type":"ping_response","message_id":-1})"};
        // The strays carry a wrong id (99), no object, a string id and a negative id. Each sits
        // ahead of the real reply and is rejected.
        for (const char* stray : strays)
        {
            ASSERT_TRUE(m_fake.Inject(reply.GetAddress(), stray));
            Json::Value strayRequest;
            strayRequest["type"] = "ping";
            EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:server", std::move(strayRequest),
                                                                 "ping_response", &out),
                      vr::VRMailboxError_ReplyRejected)
                << stray;
            EXPECT_TRUE(out.isNull());
            // Let the real reply arrive and drain it before the next case.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Json::Value late;
            // The late real reply and any leftovers are drained so the next case starts with an
            // empty box.
            while (reply.GetNextMessageInternal(&late) == vr::VRMailboxError_None)
            {
            }
        }
        // The first stray case sent id 4, following 0..2 and 3 above.
        EXPECT_TRUE(Logged("Sent message id 4, received 99 (ping_response). Rejecting response.\n"));
    }

    // Unknown destinations pass the runtime's status through; nobody
    // answering runs into the time-out.
    Json::Value request;
    // An unknown destination returns the fake's status at once, without waiting.
    EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:nobody", std::move(request), "x", &out),
              vr::VRMailboxError_UnknownAddress);
    CVRMailbox silent;
    ASSERT_EQ(silent.Open("silent"), vr::VRMailboxError_None);
    Json::Value unanswered;
    unanswered["type"] = "ping";
    // The silent box is open but never polled, so the wait times out; a null output pointer is
    // accepted.
    EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:silent", std::move(unanswered),
                                                         "ping_response", nullptr),
              vr::VRMailboxError_TimedOut);
    EXPECT_TRUE(Logged("Timed out waiting for reply of type ping_response from mbox:silent\n"));
    Json::Value array(Json::arrayValue);
    // A request that is not an object is refused as InvalidJson.
    EXPECT_EQ(reply.SendMailboxMessageAndWaitForResponse("mbox:silent", std::move(array), "x", &out),
              vr::VRMailboxError_InvalidJson);
}

TEST_F(Mailbox, ConcurrentCallersGetTheirOwnReplies)
{
    CVRReplyMailbox reply;
    ASSERT_EQ(reply.Open("shared"), vr::VRMailboxError_None);
    CResponder responder("server");
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    // Each caller sends 25 pings through the same reply mailbox. Bases 0 and 1000 keep every n
    // distinct, so a reply delivered to the wrong caller shows as a mismatch.
    auto caller = [&](int base)
    {
        for (int i = 0; i < 25; ++i)
        {
            Json::Value request;
            request["type"] = "ping";
            request["n"] = base + i;
            Json::Value out;
            if (reply.SendMailboxMessageAndWaitForResponse("mbox:server", std::move(request), "ping_response",
                                                           &out) != vr::VRMailboxError_None)
                ++failures;
            else if (out["n"].asInt() != base + i)
                ++mismatches;
        }
    };
    // Both threads share the reply mailbox and the single responder.
    std::thread first(caller, 0);
    std::thread second(caller, 1000);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}
} // namespace
