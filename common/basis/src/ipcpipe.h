// A small framed message channel between two local processes over a stream
// socket in the abstract socket namespace. A server listens under a name and
// every accepted connection becomes a pipe of its own; a client connects by
// name. Each message is a 12-byte header (type, sequence, payload length, in
// the host's little-endian order) optionally followed by its payload. The
// shared resource namespace handshake runs over it.
#pragma once

#include "logcache.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

struct sockaddr_un;

// Header of every message on the wire.
constexpr size_t k_cubIPCPipeHeader = 12;
// Longest "/dividiv/<name>" path an address can carry; longer names are refused.
constexpr size_t k_cchIPCPipeMaxPath = 106;

// Fills an abstract-namespace address for `name`: one zero byte, then
// "/dividiv/" and the name. The length counts the family, the zero byte and the
// path. False (nothing filled) when the path would exceed k_cchIPCPipeMaxPath.
bool FillPipeAddr(const char* name, sockaddr_un* addr, unsigned* pAddrLen);

class CIPCPipe
{
public:
    CIPCPipe();
    ~CIPCPipe();
    CIPCPipe(const CIPCPipe&) = delete;
    CIPCPipe& operator=(const CIPCPipe&) = delete;

    // Server side: listen under `name` (plus the shared resource namespace
    // suffix when asked). Fails when a socket is already open.
    bool CreatePipe(const char* name, bool bUseNamespace);
    bool CreatePipeInternal();

    // Client side: closes any open socket, then connects. A name nobody listens
    // on fails at once; a listener whose backlog stays full, after
    // k_unConnectTimeoutMs.
    bool ConnectPipe(const char* name, bool bUseNamespace);

    // Server side. True with *ppConnection null when nobody connected in time;
    // true with a new pipe (owned by the caller) for an accepted connection.
    bool WaitForConnection(unsigned timeoutMs, CIPCPipe** ppConnection);

    // 1 readable, 0 not within the time, -1 error.
    int WaitForData(unsigned timeoutMs);

    // Reads one header. True with *pType 0 when nothing arrived in time. Once
    // the first byte is there, the rest of the header must arrive by the end of
    // the time-out (but at least k_unPartialMessageGraceMs later); a peer that
    // stalls mid-header makes the read fail and close the pipe.
    bool GetNextMessage(unsigned* pType, unsigned* pSequence, unsigned* pLength, unsigned timeoutMs);

    // Reads the payload announced by the last header. It must arrive within the
    // time-out given to that GetNextMessage (at least k_unPartialMessageGraceMs);
    // otherwise the read fails and the pipe is closed.
    bool GetMessagePayload(void* buffer, unsigned length);

    bool SendSimpleMessage(unsigned type, unsigned sequence);
    bool SendPackedMessage(unsigned type, unsigned sequence, const void* payload, unsigned length);

    bool IsValid() const;
    // Closes the pipe when the peer has gone.
    void UpdatePipeValidity();
    void ClosePipe();

    // This platform never learns the peer's process.
    int GetEndpointProcess() const { return 0; }
    int GetEndpointProcessId() const { return 0; }

    // The user the peer ran as when it connected or listened. False when
    // closed or the system cannot tell.
    bool GetPeerUid(uid_t* pUid) const;

    // Reads and advances the request sequence counter under the pipe's mutex.
    uint32_t TakeNextSequenceNumber();

    const std::string& GetName() const { return m_sName; }
    void SetLogName(const char* logName) { m_sLogName = logName ? logName : ""; }
    void SetVerbose(bool bVerbose) { m_bVerbose = bVerbose; }

    // The least time the remainder of a started message is given, so that a
    // poll with a short time-out does not cut a message split across writes.
    static constexpr unsigned k_unPartialMessageGraceMs = 500;
    // A peer that stops reading cannot hold a send longer than this.
    static constexpr unsigned k_unSendTimeoutMs = 5000;
    // Nor can a listener that stops accepting hold a connect longer than this.
    static constexpr unsigned k_unConnectTimeoutMs = 1000;

private:
    bool SendMessageInternal(const void* buffer, size_t size);
    void SetNameWithNamespace(const char* name, bool bUseNamespace);
    const char* SendLogName() const { return m_sLogName.empty() ? m_sName.c_str() : m_sLogName.c_str(); }

    // Guards the descriptor in everything but the reads. Lines logged during a
    // send are cached and written once the outermost locked scope ends.
    mutable CCountedMutexWithLogCache m_mutex;

    std::string m_sName;
    std::string m_sLogName;
    bool m_bVerbose = false;
    uint32_t m_unNextSequenceNumber = 1;
    int m_nEndpointProcessId = 0;
    std::atomic<int> m_socket{-1};
    unsigned m_unMessageTimeoutMs = 0;
};
