// The wire protocol between the hub and its clients (the runtime client
// library and ambrixctl). Every message is one framed pipe message: a request
// carries the sender's sequence number and its answer echoes it; messages the
// hub pushes on its own (events, mailbox deliveries, console lines, launch
// reports) carry sequence 0. Payloads are little-endian fields written and
// read with CHubWriter / CHubReader, which never read past the payload.
#pragma once

#include "ambrix_api.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace hub
{
// The hub's pipe, with the shared resource namespace appended.
constexpr char k_szHubPipeName[] = "VRHub";

// The longest mailbox message text, NUL included; longer sends are refused.
constexpr uint32_t k_unMaxMailboxText = vr::k_unMailboxMessageMaxSize;
// The longest payload either side accepts; a peer announcing more is cut off.
constexpr uint32_t k_unMaxPayload = k_unMaxMailboxText + 4096;

enum EHubMessage : uint32_t
{
    // client -> hub: str role, u32 pid, i32 application type, str start-up
    // text, str program name. Answered by HelloReply.
    Msg_Hello = 1001,
    // i32 init error, u32 hub process id, str scenario (JSON text).
    Msg_HelloReply = 1002,
    // The answer to every other request: u32 status, str text.
    Msg_Result = 1003,

    // str section, str key (empty with a null value: the whole section), str
    // value (JSON text; null removes). Also pushed by the hub to the other
    // clients when a client changed a setting.
    Msg_SetSetting = 1010,

    // str name. Answered by MailboxRegistered: u32 status, u64 handle, str
    // address.
    Msg_MailboxRegister = 1020,
    Msg_MailboxRegistered = 1021,
    // u64 handle.
    Msg_MailboxUnregister = 1022,
    // u64 handle, str destination (address or name), str text.
    Msg_MailboxSend = 1023,
    // hub -> client: u64 handle, str text.
    Msg_MailboxDeliver = 1024,
    // client -> hub, not answered: as MailboxSend. Used for destinations
    // the client knows from the directory; a send the hub cannot carry out
    // is dropped with a log line.
    Msg_MailboxPost = 1025,
    // hub -> client: u32 1 (added) or 0 (removed), str name, str address.
    // The whole directory follows the HelloReply; changes follow as they
    // happen.
    Msg_MailboxDirectory = 1026,

    // client -> hub, not answered: u64 console id (0: every console), str
    // log name, u32 time in ms, i32 level, str text.
    Msg_ConsoleLog = 1030,
    // hub -> console owner: u64 console id, u32 sender pid, str log name,
    // u32 time in ms, i32 level, str text.
    Msg_ConsoleLine = 1031,
    // u32 target pid (0: every client). Result text: the console id.
    Msg_ConsoleOpen = 1032,
    // u64 console id.
    Msg_ConsoleClose = 1033,

    // u32 target pid (0: every client), u32 event type, u32 device index,
    // u64 data (console id or process id). Result text: recipients.
    Msg_PostEvent = 1040,
    // hub -> client: the 60-byte event record.
    Msg_Event = 1041,

    // Result text: the hub's status as JSON.
    Msg_Status = 1050,
    // str launch request (JSON). Result text: {"pid": n} or the reason.
    Msg_Launch = 1051,
    // hub -> the client that asked for the launch: str report (JSON).
    Msg_LaunchReport = 1052,
    // Asks the hub to send every client the quit event and stop.
    Msg_Shutdown = 1053,
};

// Statuses of hub requests other than the mailbox ones (which use the
// mailbox status codes of the client interface).
enum EHubStatus : uint32_t
{
    HubStatus_Ok = 0,
    HubStatus_BadRequest = 1,
    HubStatus_NotFound = 2,
    HubStatus_Failed = 3,
    HubStatus_Refused = 4,
};

class CHubWriter
{
public:
    CHubWriter& U32(uint32_t value) { return Raw(&value, sizeof(value)); }
    CHubWriter& I32(int32_t value) { return Raw(&value, sizeof(value)); }
    CHubWriter& U64(uint64_t value) { return Raw(&value, sizeof(value)); }
    CHubWriter& Str(std::string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        return Raw(text.data(), text.size());
    }
    CHubWriter& Raw(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    const void* Data() const { return m_bytes.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

// Reads fields in order. A field that does not fit in what is left makes the
// reader fail; every later read then yields zero or empty.
class CHubReader
{
public:
    CHubReader(const void* data, size_t size) : m_pData(static_cast<const uint8_t*>(data)), m_size(size) {}
    explicit CHubReader(const std::vector<uint8_t>& bytes) : CHubReader(bytes.data(), bytes.size()) {}

    uint32_t U32() { return Fixed<uint32_t>(); }
    int32_t I32() { return Fixed<int32_t>(); }
    uint64_t U64() { return Fixed<uint64_t>(); }
    std::string Str()
    {
        const uint32_t length = U32();
        if (!m_bOk || length > m_size - m_pos)
        {
            m_bOk = false;
            return std::string();
        }
        std::string text(reinterpret_cast<const char*>(m_pData + m_pos), length);
        m_pos += length;
        return text;
    }
    bool Raw(void* out, size_t size)
    {
        if (!m_bOk || size > m_size - m_pos)
        {
            m_bOk = false;
            memset(out, 0, size);
            return false;
        }
        memcpy(out, m_pData + m_pos, size);
        m_pos += size;
        return true;
    }
    bool Ok() const { return m_bOk; }

private:
    template <typename T>
    T Fixed()
    {
        T value{};
        Raw(&value, sizeof(value));
        return value;
    }

    const uint8_t* m_pData;
    size_t m_size;
    size_t m_pos = 0;
    bool m_bOk = true;
};
} // namespace hub
