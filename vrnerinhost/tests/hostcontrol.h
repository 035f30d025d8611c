// A control connection to the sandbox hub, as the runtime's tools have one,
// for tests and benchmarks of the host as a process: it launches programs
// and keeps their launch reports, owns a mailbox to talk to the host's
// "nerin_mailbox" and keeps what arrives, posts events and collects the
// lines of the consoles it opened.
#pragma once

#include "hubclient.h"
#include "hubcontrolconnect.h"
#include "hubprotocol.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace nerintest
{
// Keeps one control connection to the hub for a test, together with the mailbox that Connect
// registers on it. The connection's receiver thread calls OnPush, which files launch reports,
// mailbox messages and console lines under m_mutex and wakes waiters through m_changed.
// NextReport, NextMessage and WaitForConsoleLine block on that condition variable until data
// arrives or the timeout ends. SendToHost needs the mailbox id and address, which only a
// successful Connect fills in.
class CHostControl
{
public:
    bool Connect()
    {
        // OnPush becomes the push handler as soon as this succeeds, so pushes can arrive while the
        // mailbox below is still being registered; "itest" is the name given to ConnectControl.
        if (!hubtest::ConnectControl(
                m_connection,
                [this](uint32_t type, const std::vector<uint8_t>& payload) { OnPush(type, payload); },
                "itest"))
            return false;
        uint32_t type = 0;
        hub::CHubWriter mailbox;
        mailbox.Str("itest_client");
        std::vector<uint8_t> reply;
        // The reply must be exactly Msg_MailboxRegistered. Its payload is read in order: a U32
        // status, where anything other than 0 fails the connect, then the mailbox id, then the
        // address text.
        if (!m_connection.Request(hub::Msg_MailboxRegister, mailbox, &type, &reply) ||
            type != hub::Msg_MailboxRegistered)
            return false;
        hub::CHubReader reader(reply);
        if (reader.U32() != 0)
            return false;
        m_mailbox = reader.U64();
        m_address = reader.Str();
        return true;
    }

    uint32_t Launch(const std::string& program, std::string* text)
    {
        Json::Value request;
        request["program"] = program;
        hub::CHubWriter payload;
        payload.Str(Json::FastWriter().write(request));
        // Returns the hub status of the launch request. The reports about the launched process
        // arrive later through OnPush and are taken with NextReport.
        return Request(hub::Msg_Launch, payload, text);
    }

    uint32_t Request(uint32_t type, const hub::CHubWriter& payload, std::string* text = nullptr)
    {
        return m_connection.RequestResult(type, payload, text, hub::HubStatus_Failed);
    }

    uint32_t PostEvent(uint32_t pid, uint32_t type, uint64_t data = 0)
    {
        hub::CHubWriter request;
        // Payload layout: pid, event type, a zero U32, then the 64-bit event data.
        request.U32(pid).U32(type).U32(0).U64(data);
        return Request(hub::Msg_PostEvent, request);
    }

    uint32_t SendToHost(Json::Value message)
    {
        // Makes the host answer into this client's mailbox. Those answers arrive as
        // Msg_MailboxDeliver pushes and are queued for NextMessage.
        message["returnAddress"] = m_address;
        hub::CHubWriter send;
        send.U64(m_mailbox).Str("nerin_mailbox").Str(Json::FastWriter().write(message));
        return Request(hub::Msg_MailboxSend, send);
    }

    Json::Value NextReport(unsigned timeoutMs = 20000) { return Next(m_reports, timeoutMs); }
    Json::Value NextMessage(unsigned timeoutMs = 10000) { return Next(m_messages, timeoutMs); }

    bool WaitForConsoleLine(const std::string& text, unsigned timeoutMs = 10000)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before any waiting, so a line collected before this call also
        // counts. Lines are never removed, so one line can satisfy several waits.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&]
                                  {
                                      return std::any_of(m_lines.begin(), m_lines.end(),
                                                         [&](const std::string& line)
                                                         { return line.find(text) != std::string::npos; });
                                  });
    }

private:
    Json::Value Next(std::deque<Json::Value>& queue, unsigned timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        // On timeout the result is a null Json::Value, whose fields read as empty, so a test
        // comparing "event" fails instead of hanging.
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue.empty(); });
        if (queue.empty())
            return Json::Value();
        Json::Value front = queue.front();
        queue.pop_front();
        return front;
    }

    void OnPush(uint32_t type, const std::vector<uint8_t>& payload)
    {
        hub::CHubReader reader(payload);
        // The lock covers the parse and the push, so waiters never see a half-filled queue.
        std::lock_guard lock(m_mutex);
        Json::Value value;
        if (type == hub::Msg_LaunchReport)
        {
            Json::Reader().parse(reader.Str(), value);
            // Reports with event "launched" are dropped. NextReport therefore returns the first
            // report after that, such as "started", "startupFailed" or "exited".
            if (value["event"].asString() != "launched")
                m_reports.push_back(value);
        }
        else if (type == hub::Msg_MailboxDeliver)
        {
            // The leading U64 of a delivery is read past and not kept; only the JSON text is
            // queued.
            reader.U64();
            Json::Reader().parse(reader.Str(), value);
            m_messages.push_back(value);
        }
        else if (type == hub::Msg_ConsoleLine)
        {
            // A console line is read as: console id, a U32, the log name, a U32, an I32, then the
            // text. It is stored as "<console> <logName> <text>", so WaitForConsoleLine can match
            // any of these.
            const uint64_t console = reader.U64();
            reader.U32();
            const std::string logName = reader.Str();
            reader.U32();
            reader.I32();
            m_lines.push_back(std::to_string(console) + " " + logName + " " + reader.Str());
        }
        // The notify is sent for every push type, including ignored ones; waiters just check their
        // predicates again.
        m_changed.notify_all();
    }

    uint64_t m_mailbox = 0;
    std::string m_address;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Json::Value> m_reports;
    std::deque<Json::Value> m_messages;
    std::vector<std::string> m_lines;
    // Last, so that it is destroyed first: its receiver thread calls OnPush,
    // which uses the members above.
    hub::CHubConnection m_connection;
};

} // namespace nerintest
