// Mailbox dispatch rate: messages handed to their handler per second by
// CVRMailbox::ProcessMessages over the in-process mailbox interface, against
// the least any JSON mailbox reader must do per message over the same
// interface: queue it, read it into a buffer and parse it. The ratio is the
// cost of the mailbox classes themselves (type lookup, handler call, checks).
#include "../common/toolkit/tests/fake_mailbox.h"
#include "ambrix_internal.h"
#include "bench_ratios.h"
#include "jsontools.h"
#include "vrmailbox.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int k_nBatch = 64;

CFakeMailboxInterface& Fake()
{
    static CFakeMailboxInterface s_fake;
    static bool s_installed = []
    {
        vr_internal::InitInternalInterfaces(
            [](const char* version) -> void* {
                return strcmp(version, "IVRMailbox_002") == 0 ? static_cast<vr::IVRMailbox*>(&s_fake)
                                                              : nullptr;
            },
            false);
        return true;
    }();
    (void)s_installed;
    return s_fake;
}

std::string MessageText(size_t payloadBytes)
{
    Json::Value message;
    message["type"] = "Nerin_Dump_History";
    message["returnAddress"] = "mbox:client";
    message["message_id"] = 17;
    message["payload"] = std::string(payloadBytes, 'p');
    return Json::StyledWriter().write(message);
}

// Anchor: queue, read raw text, parse.
void BM_QueueReadParse(benchmark::State& state)
{
    CFakeMailboxInterface& fake = Fake();
    const std::string text = MessageText(static_cast<size_t>(state.range(0)));
    vr::VRMailboxHandle_t handle = 0;
    char address[vr::k_unMailboxAddressBufferSize];
    fake.RegisterMailbox("anchor", &handle, address, sizeof(address));
    std::vector<char> buffer(text.size() + 1);
    int parsed = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < k_nBatch; ++i)
            fake.Inject(address, text);
        uint32_t needed = 0;
        while (fake.ReadMessage(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed) ==
               vr::VRMailboxError_None)
        {
            Json::Value value;
            if (ReadJsonFromString(std::string(buffer.data()), value, nullptr) == k_nJsonReadOk)
                ++parsed;
        }
        benchmark::DoNotOptimize(parsed);
    }
    fake.UndoRegisterMailbox(handle);
    state.SetItemsProcessed(state.iterations() * k_nBatch);
}
BENCHMARK(BM_QueueReadParse)->Arg(64)->Arg(4096);

// Measured: queue, then ProcessMessages dispatching to a registered handler.
void BM_ProcessMessages(benchmark::State& state)
{
    CFakeMailboxInterface& fake = Fake();
    const std::string text = MessageText(static_cast<size_t>(state.range(0)));
    CVRMailbox box;
    if (box.Open("measured") != vr::VRMailboxError_None)
    {
        state.SkipWithError("mailbox did not open");
        return;
    }
    int dispatched = 0;
    box.RegisterMessageHandler("nerin_dump_history", [&dispatched](const Json::Value&) { ++dispatched; });
    box.RegisterMessageHandler("get_debug_commands", [](const Json::Value&) {});
    for (auto _ : state)
    {
        for (int i = 0; i < k_nBatch; ++i)
            fake.Inject(box.GetAddress(), text);
        box.ProcessMessages();
        benchmark::DoNotOptimize(dispatched);
    }
    if (dispatched != state.iterations() * k_nBatch)
        state.SkipWithError("not every message was dispatched");
    state.SetItemsProcessed(state.iterations() * k_nBatch);
}
BENCHMARK(BM_ProcessMessages)->Arg(64)->Arg(4096);
} // namespace

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_ProcessMessages/64", "BM_QueueReadParse/64", "close to 1", true},
                                    {"BM_ProcessMessages/4096", "BM_QueueReadParse/4096", "close to 1", true},
                                });
}
