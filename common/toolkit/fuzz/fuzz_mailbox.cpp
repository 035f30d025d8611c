// Arbitrary bytes as mailbox traffic: the input is split at 0x1E bytes into
// messages that are queued at a dispatching mailbox. Every message must be
// consumed (a malformed one costs only itself), handlers that read fields of
// the wrong type must not take the process down, and every answer that
// reaches the client must be a JSON object carrying "message_id".
#include "ambrix_internal.h"
#include "fake_mailbox.h"
#include "fuzz_check.h"
#include "jsontools.h"
#include "vrmailbox.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{
CFakeMailboxInterface* Install()
{
    static CFakeMailboxInterface s_fake;
    vr_internal::InitInternalInterfaces(
        [](const char* version) -> void*
        { return strcmp(version, "IVRMailbox_002") == 0 ? static_cast<vr::IVRMailbox*>(&s_fake) : nullptr; },
        false);
    return &s_fake;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFakeMailboxInterface* s_fake = Install();

    CVRMailbox host;
    CVRMailbox client;
    CVRMailbox sink;
    FUZZ_CHECK(host.Open("host") == vr::VRMailboxError_None);
    FUZZ_CHECK(client.Open("client") == vr::VRMailboxError_None);
    FUZZ_CHECK(sink.Open("sink") == vr::VRMailboxError_None);
    host.RegisterMessageHandler("echo",
                                [&host](const Json::Value& message)
                                {
                                    Json::Value response;
                                    response["type"] = "echo_response";
                                    response["count"] =
                                        message["count"].asInt(); // may throw for odd payloads
                                    host.SendMailboxResponse(message, std::move(response));
                                });
    host.AutoForwardMessageType("forward", "mbox:sink");

    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    size_t messages = 0;
    for (const char* p = begin; p <= end && messages < 64; ++messages)
    {
        const char* q = static_cast<const char*>(memchr(p, 0x1E, static_cast<size_t>(end - p)));
        if (!q)
            q = end;
        FUZZ_CHECK(s_fake->Inject("mbox:host", std::string(p, q)));
        p = q + 1;
    }

    // A parse failure ends a pass; every pass consumes at least one message.
    for (size_t pass = 0; pass <= messages && s_fake->QueuedAt("mbox:host") > 0; ++pass)
        host.ProcessMessages();
    FUZZ_CHECK(s_fake->QueuedAt("mbox:host") == 0);

    Json::Value answer;
    while (client.GetNextMessageInternal(&answer) == vr::VRMailboxError_None)
        FUZZ_CHECK(answer.isObject() && answer.isMember("message_id"));
    Json::Value forwarded;
    while (sink.GetNextMessageInternal(&forwarded) == vr::VRMailboxError_None)
        FUZZ_CHECK(forwarded.isObject());
    return 0;
}
