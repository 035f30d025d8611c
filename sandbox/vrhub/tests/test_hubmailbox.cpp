// Mailboxes end to end: this test process and a peer process exchange
// messages through a real hub, with the mailbox classes on both ends.
#include "hubtesthelpers.h"

#include "ambrix_api.h"
#include "ambrix_internal.h"
#include "ambrix_sandbox.h"
#include "ipcpipe.h"
#include "sharedresourcenamespace.h"
#include "vrmailbox.h"

#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

using hubtest::HubTest;

namespace
{
// The fixture's order matters. The hub is started, then this process connects as a system-process
// client, then the internal interfaces are set up, which Raw() depends on. After that the reply
// mailbox "hubtest" is opened and one peer is started, and its address is kept for the tests.
class HubMailboxTest : public HubTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first. A failed ASSERT here only leaves SetUp, and gtest then skips
        // the test body.
        HubTest::SetUp();
        ASSERT_TRUE(StartHub());
        vr::EVRInitError error = vr::VRInitError_None;
        VR_InitInternal2(&error, vr::VRApplication_SystemProcess, vr::k_pchSystemProcessStartupInfo);
        ASSERT_EQ(error, vr::VRInitError_None);
        // Each interface version is resolved through VR_GetGenericInterface. This is what makes
        // vr_internal::VRMailbox() usable in Raw().
        vr_internal::InitInternalInterfaces(
            [](const char* version) { return VR_GetGenericInterface(version, nullptr); }, true);
        ASSERT_EQ(m_reply.Open("hubtest"), vr::VRMailboxError_None);
        m_peerAddress = StartPeer(m_peer, "hubtest_box");
        ASSERT_FALSE(m_peerAddress.empty());
    }

    // Starts a mailbox peer and returns its mailbox address.
    std::string StartPeer(testsupport::CChildProcess& peer, const std::string& name)
    {
        // An empty string means the peer did not start or never printed its "ready " line. SetUp
        // treats that as fatal.
        if (!peer.Start({hubtest::BinPath("hubtest_peer"), "mailbox", name}) || !peer.WaitForOutput("ready "))
            return std::string();
        const std::string output = peer.Output();
        // 6 is the length of "ready ". The address runs to the end of that line, so "ready
        // hubtest_box/1234/5\n" yields "hubtest_box/1234/5".
        const size_t start = output.find("ready ") + 6;
        return output.substr(start, output.find('\n', start) - start);
    }

    // Sends {"type": type, "payload": payload}, omitting payload when it is null. It waits for a
    // reply whose type is expected and stores that reply in out. The mailbox status is returned.
    vr::EVRMailboxError Exchange(const std::string& destination, const std::string& type,
                                 const std::string& expected, Json::Value* out, Json::Value payload = {})
    {
        Json::Value request;
        request["type"] = type;
        if (!payload.isNull())
            request["payload"] = payload;
        return m_reply.SendMailboxMessageAndWaitForResponse(destination, std::move(request), expected, out);
    }

    vr::IVRMailbox* Raw() { return vr_internal::VRMailbox(); }

    CVRReplyMailbox m_reply;
    testsupport::CChildProcess m_peer;
    std::string m_peerAddress;
};

TEST_F(HubMailboxTest, RequestsReachTheHandlerOfTheirTypeAndRepliesAreChecked)
{
    // A group name gets a unique address: name, pid, handle.
    EXPECT_EQ(m_peerAddress.rfind("hubtest_box/" + std::to_string(m_peer.Pid()) + "/", 0), 0u)
        << m_peerAddress;
    EXPECT_EQ(m_reply.GetAddress().rfind("hubtest/", 0), 0u);

    Json::Value reply;
    ASSERT_EQ(Exchange(m_peerAddress, "request_handlers", "request_handlers_response", &reply),
              vr::VRMailboxError_None);
    // The handlers are compared by index, so the reply must list them in exactly this order.
    const std::vector<std::string> expected = {"die", "echo", "silent", "wrong_id", "wrong_type"};
    ASSERT_EQ(reply["handlers"].size(), expected.size());
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reply["handlers"][i].asString(), expected[i]);

    struct Case
    {
        std::string destination;
        std::string type;
        std::string expected;
        vr::EVRMailboxError status;
    };
    // The cases check four things. A type matches whatever its letter case. A bare group name
    // reaches the peer. The wrong_type and wrong_id handlers answer with a mismatching reply,
    // which is rejected, while silent never answers and times out. An address nobody holds is
    // refused. The last echo shows the peer still serves after all of these.
    const Case cases[] = {
        {m_peerAddress, "ECHO", "echo_response", vr::VRMailboxError_None}, // any letter case
        {"hubtest_box", "Echo", "echo_response", vr::VRMailboxError_None}, // by group name
        {m_peerAddress, "wrong_type", "wrong_type_response", vr::VRMailboxError_ReplyRejected},
        {m_peerAddress, "wrong_id", "wrong_id_response", vr::VRMailboxError_ReplyRejected},
        {m_peerAddress, "silent", "silent_response", vr::VRMailboxError_TimedOut},
        {"nobody_here", "echo", "echo_response", vr::VRMailboxError_UnknownAddress},
        {m_peerAddress, "echo", "echo_response", vr::VRMailboxError_None}, // still answering after all that
    };
    for (const Case& c : cases)
    {
        reply = Json::Value();
        // The payload "p-" + type differs for each case, so an echo can be matched to its own
        // request.
        EXPECT_EQ(Exchange(c.destination, c.type, c.expected, &reply, "p-" + c.type), c.status) << c.type;
        if (c.status == vr::VRMailboxError_None)
        {
            EXPECT_EQ(reply["payload"].asString(), "p-" + c.type);
        }
    }
}

TEST_F(HubMailboxTest, MessageLargerThanTheReceiveBufferArrivesWhole)
{
    // The payload is 300 KiB. Every 97th character becomes a letter, so a dropped, repeated or
    // reordered chunk changes the text and fails the comparison.
    std::string payload(300 * 1024, 'x');
    for (size_t i = 0; i < payload.size(); i += 97)
        payload[i] = static_cast<char>('a' + i % 26);
    Json::Value reply;
    ASSERT_EQ(Exchange(m_peerAddress, "echo", "echo_response", &reply, payload), vr::VRMailboxError_None);
    EXPECT_EQ(reply["payload"].asString(), payload);
}

TEST_F(HubMailboxTest, MalformedMessagesCostOnlyThemselves)
{
    // The reply mailbox's own handle is not reachable from here; a second
    // raw mailbox sends the hostile texts.
    vr::VRMailboxHandle_t handle = 0;
    char address[vr::k_unMailboxAddressBufferSize];
    ASSERT_EQ(Raw()->RegisterMailbox("hubtest_raw", &handle, address, sizeof(address)),
              vr::VRMailboxError_None);
    // Sending does not depend on the text being valid. Each hostile text is accepted for delivery,
    // and the peer must survive parsing it, as the echo of "after" below shows.
    for (const char* text : {"not json at all", "[1, 2, 3]", "", "{\"type\": 5}", "{}", "{\"type\": \"echo\"",
                             "{\"type\": \"echo\", \"returnAddress\": 17}", "\"just a string\""})
        EXPECT_EQ(Raw()->SendMessage(handle, m_peerAddress.c_str(), text), vr::VRMailboxError_None) << text;

    // Bad sends are refused with their statuses and reach nobody.
    EXPECT_EQ(Raw()->SendMessage(handle, "nobody/1/1", "{}"), vr::VRMailboxError_UnknownAddress);
    // handle + 1000 is not a registered handle, so the hub answers NotOpen.
    EXPECT_EQ(Raw()->SendMessage(handle + 1000, m_peerAddress.c_str(), "{}"), vr::VRMailboxError_NotOpen);
    const std::string huge(vr::k_unMailboxMessageMaxSize, 'x');
    EXPECT_EQ(Raw()->SendMessage(handle, m_peerAddress.c_str(), huge.c_str()),
              vr::VRMailboxError_BufferTooSmall);

    Json::Value reply;
    EXPECT_EQ(Exchange(m_peerAddress, "echo", "echo_response", &reply, "after"), vr::VRMailboxError_None);
    EXPECT_EQ(reply["payload"].asString(), "after");

    // A reader asking with too small a buffer learns the size and the
    // message stays queued.
    ASSERT_EQ(Raw()->SendMessage(handle, address, "{\"type\": \"self\"}"), vr::VRMailboxError_None);
    // Waiting first makes sure the message has arrived before the reads below.
    ASSERT_TRUE(AmbrixSandbox_WaitForMailboxMessage(handle, 5000));
    char small[4];
    uint32_t needed = 0;
    EXPECT_EQ(Raw()->ReadMessage(handle, small, sizeof(small), &needed), vr::VRMailboxError_BufferTooSmall);
    EXPECT_EQ(needed, 17u);
    char big[64];
    EXPECT_EQ(Raw()->ReadMessage(handle, big, sizeof(big), &needed), vr::VRMailboxError_None);
    EXPECT_STREQ(big, "{\"type\": \"self\"}");
    // The one queued message has been read, so the queue is now empty.
    EXPECT_EQ(Raw()->ReadMessage(handle, big, sizeof(big), &needed), vr::VRMailboxError_NoMessage);
    EXPECT_EQ(Raw()->UndoRegisterMailbox(handle), vr::VRMailboxError_None);
    // A second undo of the same handle finds it closed.
    EXPECT_EQ(Raw()->UndoRegisterMailbox(handle), vr::VRMailboxError_NotOpen);
}

TEST_F(HubMailboxTest, MailboxNamesFollowTheRules)
{
    vr::VRMailboxHandle_t a = 0, b = 0;
    char addressA[vr::k_unMailboxAddressBufferSize], addressB[vr::k_unMailboxAddressBufferSize];
    // Group names may repeat; each mailbox still gets its own address.
    ASSERT_EQ(Raw()->RegisterMailbox("group", &a, addressA, sizeof(addressA)), vr::VRMailboxError_None);
    ASSERT_EQ(Raw()->RegisterMailbox("group", &b, addressB, sizeof(addressB)), vr::VRMailboxError_None);
    EXPECT_STRNE(addressA, addressB);
    // A full name is the address itself and is taken once.
    vr::VRMailboxHandle_t c = 0;
    char addressC[vr::k_unMailboxAddressBufferSize];
    ASSERT_EQ(Raw()->RegisterMailbox("tools/one", &c, addressC, sizeof(addressC)), vr::VRMailboxError_None);
    EXPECT_STREQ(addressC, "tools/one");
    // The same full name cannot be registered a second time.
    EXPECT_EQ(Raw()->RegisterMailbox("tools/one", &c, addressC, sizeof(addressC)),
              vr::VRMailboxError_NameInUse);
    // An empty name, a space, a tab and a 100-character name are all refused.
    for (const std::string& bad :
         {std::string(), std::string("with space"), std::string("tab\there"), std::string(100, 'n')})
        EXPECT_EQ(Raw()->RegisterMailbox(bad.c_str(), &c, addressC, sizeof(addressC)),
                  vr::VRMailboxError_NameNotAllowed)
            << bad;
    // An address that does not fit the caller's buffer is refused, and the
    // registration undone.
    char tiny[8];
    EXPECT_EQ(Raw()->RegisterMailbox("tools/two", &c, tiny, sizeof(tiny)), vr::VRMailboxError_BufferTooSmall);
    // Registering the same name again succeeds. This shows the failed call above did not keep the
    // name.
    EXPECT_EQ(Raw()->RegisterMailbox("tools/two", &c, addressC, sizeof(addressC)), vr::VRMailboxError_None);
}

TEST_F(HubMailboxTest, PeerDyingMidExchangeLeavesTheHubServing)
{
    Json::Value reply;
    // The die handler makes the peer end with exit code 9 without replying, so the exchange times
    // out.
    EXPECT_EQ(Exchange(m_peerAddress, "die", "die_response", &reply), vr::VRMailboxError_TimedOut);
    EXPECT_EQ(m_peer.Wait(), 9);

    // The others hear that the process went, and its mailbox is gone.
    bool bHeard = false;
    vr::VREvent_t event{};
    // Events are polled until this peer's ProcessDisconnected arrives or a wait of 5000 yields
    // nothing. Events of other kinds are skipped.
    while (!bHeard && AmbrixSandbox_WaitForEvent(5000) &&
           vr_internal::VRSystem()->PollNextEvent(&event, sizeof(event)))
        bHeard = event.eventType == vr::VREvent_ProcessDisconnected &&
                 event.data.process.pid == static_cast<uint32_t>(m_peer.Pid());
    EXPECT_TRUE(bHeard);
    EXPECT_EQ(Exchange(m_peerAddress, "echo", "echo_response", &reply), vr::VRMailboxError_UnknownAddress);

    testsupport::CChildProcess second;
    const std::string address = StartPeer(second, "hubtest_box");
    ASSERT_FALSE(address.empty());
    // The group name now resolves to the second peer.
    EXPECT_EQ(Exchange("hubtest_box", "echo", "echo_response", &reply, "again"), vr::VRMailboxError_None);
    EXPECT_EQ(reply["payload"].asString(), "again");
    second.Stop();
}

TEST_F(HubMailboxTest, HostileConnectionIsCutOffAndOthersKeepBeingServed)
{
    // Requests before registering and a malformed registration are refused.
    CIPCPipe pipe;
    ASSERT_TRUE(pipe.ConnectPipe(hub::k_szHubPipeName, true));
    const uint8_t garbage[] = {1, 2, 3};
    // MailboxSend is sent before any registration, and Hello is sent with a garbage body. Each
    // gets a Msg_Result echoing sequence 7 with a non-Ok status. The pipe stays open, so the
    // second request is also answered.
    for (uint32_t type : {static_cast<uint32_t>(hub::Msg_MailboxSend), static_cast<uint32_t>(hub::Msg_Hello)})
    {
        ASSERT_TRUE(pipe.SendPackedMessage(type, 7, garbage, sizeof(garbage)));
        unsigned replyType = 0, sequence = 0, length = 0;
        ASSERT_TRUE(pipe.GetNextMessage(&replyType, &sequence, &length, 5000));
        EXPECT_EQ(replyType, static_cast<unsigned>(hub::Msg_Result));
        EXPECT_EQ(sequence, 7u);
        std::vector<uint8_t> answer(length);
        ASSERT_TRUE(pipe.GetMessagePayload(answer.data(), length));
        hub::CHubReader reader(answer);
        // The first 32-bit value of a Msg_Result payload is the status.
        EXPECT_NE(reader.U32(), static_cast<uint32_t>(hub::HubStatus_Ok));
    }

    // A header announcing more than any message may hold: the hub hangs up.
    sockaddr_un addr;
    unsigned addrLength = 0;
    // The pipe's name carries the namespace suffix. A raw socket is used so the header can be
    // written by hand, without framing.
    const std::string name = std::string(hub::k_szHubPipeName) + GetSharedResourceNamespace();
    ASSERT_TRUE(FillPipeAddr(name.c_str(), &addr, &addrLength));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLength), 0);
    // The three header words are the type, sequence 9 and the announced length 0x7FFFFFF0, and no
    // payload follows.
    const uint32_t header[3] = {hub::Msg_MailboxSend, 9, 0x7FFFFFF0u};
    ASSERT_EQ(write(fd, header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char byte;
    // Readable followed by a read of 0 bytes is end-of-file. The hub closed the connection instead
    // of waiting for the announced bytes.
    EXPECT_EQ(read(fd, &byte, 1), 0);
    close(fd);

    Json::Value reply;
    // The connection used by the fixture is still served.
    EXPECT_EQ(Exchange(m_peerAddress, "echo", "echo_response", &reply, "fine"), vr::VRMailboxError_None);
    EXPECT_EQ(reply["payload"].asString(), "fine");
}
} // namespace
