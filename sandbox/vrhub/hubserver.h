// The hub's service: it accepts the connections of runtime processes and
// tools on its pipe, registers them, answers their requests from the
// scenario, routes mailbox messages between them, posts events, carries
// console lines to the consoles that tools opened, and starts programs on
// request (see hublauncher.h). Every client has a reader thread and a writer
// thread with its own queue, so a client that stops reading or dies holds up
// nobody but itself.
#pragma once

#include "hubprotocol.h"
#include "scenario.h"

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CIPCPipe;

namespace hub
{
class CHubLauncher;

struct HubOptions
{
    // Print console lines and launch reports on standard output.
    bool bPrintConsole = true;
    // Receives the reports of launches the hub's own command line asked for.
    std::function<void(const Json::Value& report)> onOwnLaunchReport;
};

class CHubServer
{
public:
    CHubServer(Scenario scenario, Json::Value scenarioDocument, HubOptions options);
    ~CHubServer();
    CHubServer(const CHubServer&) = delete;
    CHubServer& operator=(const CHubServer&) = delete;

    // Listens on the hub pipe. False (with the reason logged) when it cannot.
    bool Start();
    // Accepts and serves until Stop (or a client's shutdown request); then
    // tells every client to quit and lets them go.
    void Run();
    void Stop() { m_bStop = true; }
    bool BStopping() const { return m_bStop.load(); }

    // Posts an event to every runtime process (pid 0) or to one; the number
    // of processes reached.
    int PostEvent(uint32_t targetPid, uint32_t type, uint32_t device, uint64_t data);

    CHubLauncher& Launcher() { return *m_pLauncher; }
    // Sends a launch report to the client that asked for the launch (0: the
    // hub's own command line, printed only).
    void DeliverLaunchReport(uint64_t clientId, const Json::Value& report);

private:
    struct Client;
    struct Mailbox
    {
        uint64_t handle = 0;
        std::string name;
        std::string address;
        uint64_t ownerId = 0;
    };
    struct Console
    {
        uint64_t id = 0;
        uint64_t ownerId = 0;
        uint32_t targetPid = 0;
    };

    void AcceptNew(CIPCPipe* pPipe);
    void ReaderLoop(const std::shared_ptr<Client>& client);
    void WriterLoop(const std::shared_ptr<Client>& client);
    void Handle(const std::shared_ptr<Client>& client, uint32_t type, uint32_t sequence,
                const std::vector<uint8_t>& payload);
    void OnClientGone(const std::shared_ptr<Client>& client);
    void ReapClients(bool bAll);

    // Queues a message for a client's writer; never blocks.
    void Send(const std::shared_ptr<Client>& client, uint32_t type, uint32_t sequence,
              const CHubWriter& payload);
    void SendResult(const std::shared_ptr<Client>& client, uint32_t sequence, uint32_t status,
                    const std::string& text);
    void SendEventLocked(const std::shared_ptr<Client>& client, uint32_t type, uint32_t device,
                         uint64_t data);

    void OnHello(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader);
    bool OnSetSetting(const std::shared_ptr<Client>& client, CHubReader& reader);
    void OnMailboxRegister(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader);
    // `sequence` 0: a post, which is not answered.
    void OnMailboxSend(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader);
    void BroadcastDirectoryLocked(bool bAdded, const Mailbox& mailbox);
    void OnConsoleLog(const std::shared_ptr<Client>& client, CHubReader& reader);
    void OnConsoleOpen(const std::shared_ptr<Client>& client, uint32_t sequence, CHubReader& reader);
    void CloseConsoleLocked(uint64_t id);
    Json::Value StatusLocked();

    Scenario m_scenario;
    Json::Value m_scenarioDocument;
    HubOptions m_options;
    std::unique_ptr<CIPCPipe> m_pListener;
    std::unique_ptr<CHubLauncher> m_pLauncher;
    std::atomic<bool> m_bStop{false};

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::map<uint64_t, Mailbox> m_mailboxes;
    std::map<uint64_t, Console> m_consoles;
    uint64_t m_unNextClientId = 1;
    uint64_t m_unNextMailbox = 1;
    uint32_t m_unNextConsole = 1;
};
} // namespace hub
