// An in-process mailbox interface for tests and benchmarks: mailboxes
// registered through it can send to each other, messages queue per mailbox,
// and reads behave like the runtime's (NoMessage when empty, BufferTooSmall
// with the needed size when the next message does not fit, the message then
// staying queued). Safe to use from several threads.
#pragma once

#include "ambrix_api.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class CFakeMailboxInterface final : public vr::IVRMailbox
{
public:
    vr::EVRMailboxError RegisterMailbox(const char* name, vr::VRMailboxHandle_t* handle, char* address,
                                        uint32_t addressSize) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_registerCalls;
        if (m_registerStatus != vr::VRMailboxError_None)
            return m_registerStatus;
        std::string text = std::string("mbox:") + name;
        for (const auto& [existing, box] : m_boxes)
        {
            if (box.address == text)
                return vr::VRMailboxError_NameInUse;
        }
        if (text.size() + 1 > addressSize)
            return vr::VRMailboxError_BufferTooSmall;
        const vr::VRMailboxHandle_t newHandle = ++m_lastHandle;
        m_boxes[newHandle].address = text;
        memcpy(address, text.c_str(), text.size() + 1);
        *handle = newHandle;
        return vr::VRMailboxError_None;
    }

    vr::EVRMailboxError UndoRegisterMailbox(vr::VRMailboxHandle_t handle) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_unregisterCalls;
        if (m_unregisterStatus != vr::VRMailboxError_None)
            return m_unregisterStatus;
        return m_boxes.erase(handle) ? vr::VRMailboxError_None : vr::VRMailboxError_NotOpen;
    }

    vr::EVRMailboxError SendMessage(vr::VRMailboxHandle_t handle, const char* destination,
                                    const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_boxes.count(handle))
            return vr::VRMailboxError_NotOpen;
        if (strlen(text) + 1 > vr::k_unMailboxMessageMaxSize)
            return vr::VRMailboxError_BufferTooSmall;
        for (auto& [boxHandle, box] : m_boxes)
        {
            if (box.address == destination)
            {
                box.queue.emplace_back(text);
                return vr::VRMailboxError_None;
            }
        }
        return vr::VRMailboxError_UnknownAddress;
    }

    vr::EVRMailboxError ReadMessage(vr::VRMailboxHandle_t handle, char* buffer, uint32_t bufferSize,
                                    uint32_t* neededSize) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_readCalls;
        auto it = m_boxes.find(handle);
        if (it == m_boxes.end())
            return vr::VRMailboxError_NotOpen;
        if (it->second.queue.empty())
            return vr::VRMailboxError_NoMessage;
        const std::string& text = it->second.queue.front();
        const uint32_t needed =
            m_forcedNeededSize ? m_forcedNeededSize : static_cast<uint32_t>(text.size() + 1);
        if (needed > bufferSize)
        {
            *neededSize = needed;
            return vr::VRMailboxError_BufferTooSmall;
        }
        memcpy(buffer, text.data(), text.size());
        if (!m_omitTerminator)
            buffer[text.size()] = '\0';
        it->second.queue.pop_front();
        return vr::VRMailboxError_None;
    }

    // Puts raw text into the queue of the mailbox at `address`, as if sent
    // by someone else; false when no such mailbox exists.
    bool Inject(const std::string& address, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [boxHandle, box] : m_boxes)
        {
            if (box.address == address)
            {
                box.queue.push_back(text);
                return true;
            }
        }
        return false;
    }

    size_t QueuedAt(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [boxHandle, box] : m_boxes)
        {
            if (box.address == address)
                return box.queue.size();
        }
        return 0;
    }

    struct Box
    {
        std::string address;
        std::deque<std::string> queue;
    };

    std::mutex m_mutex;
    std::map<vr::VRMailboxHandle_t, Box> m_boxes;
    vr::VRMailboxHandle_t m_lastHandle = 0;
    vr::EVRMailboxError m_registerStatus = vr::VRMailboxError_None;
    vr::EVRMailboxError m_unregisterStatus = vr::VRMailboxError_None;
    uint32_t m_forcedNeededSize = 0; // a runtime that lies about sizes
    bool m_omitTerminator = false;   // a runtime that copies text without its NUL
    int m_registerCalls = 0;
    int m_unregisterCalls = 0;
    int m_readCalls = 0;
};
