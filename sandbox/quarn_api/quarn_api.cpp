// The stand-in platform client library. Its crash handler writes one readable
// text record per dump: a header of "Key: value" lines, the comment, and a
// symbolised backtrace of the dumping thread.
//
// Everything reachable from the signal handler is async-signal-safe: fixed
// static buffers, open/write/close/mkdir/readlink, lock-free atomics,
// backtrace (primed outside the handler so libgcc is already loaded) and
// backtrace_symbols_fd. No allocation, no stdio.
#include "quarn_api.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxBacktraceFrames = 128;
constexpr size_t kCommentSize = 32 * 1024;

char s_szDumpDir[PATH_MAX];
char s_szVersion[128];
char s_szBuildDate[64];
char s_szBuildTime[64];
bool s_bFullMemoryDumps = false;

std::atomic<PFNQuarnPreMinidumpCallback> s_pfnPreMinidump{nullptr};
std::atomic<void*> s_pPreMinidumpContext{nullptr};
std::atomic<uint32_t> s_unAppId{0};
std::atomic<uint32_t> s_unNextDumpSequence{0};

// The comment for the next dump. Written by SetMiniDumpComment, read by the
// dump writer; both run inside the dump section or before any dump.
char s_szComment[kCommentSize];
std::atomic<size_t> s_cchComment{0};

// Thread id of the thread writing a dump, 0 when none is.
std::atomic<pid_t> s_tidDumping{0};

pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void CopyText(char* dst, size_t size, const char* src)
{
    size_t len = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src ? src : "", len);
    dst[len] = '\0';
}

// Appends into a fixed buffer; text past the end is dropped.
class CTextBuffer
{
public:
    CTextBuffer(char* buffer, size_t size) : m_pBuffer(buffer), m_cbSize(size) { m_pBuffer[0] = '\0'; }

    CTextBuffer& Str(const char* text)
    {
        for (; text && *text && m_cchUsed + 1 < m_cbSize; ++text)
            m_pBuffer[m_cchUsed++] = *text;
        m_pBuffer[m_cchUsed] = '\0';
        return *this;
    }

    CTextBuffer& Dec(uint64_t value)
    {
        char digits[24];
        size_t n = 0;
        do
        {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        return Reversed(digits, n);
    }

    CTextBuffer& Hex(uint64_t value)
    {
        char digits[20];
        size_t n = 0;
        do
        {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value);
        Str("0x");
        return Reversed(digits, n);
    }

    const char* Get() const { return m_pBuffer; }
    size_t Length() const { return m_cchUsed; }

private:
    CTextBuffer& Reversed(const char* digits, size_t n)
    {
        char text[24];
        for (size_t i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        text[n] = '\0';
        return Str(text);
    }

    char* m_pBuffer;
    size_t m_cbSize;
    size_t m_cchUsed = 0;
};

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void WriteText(int fd, const CTextBuffer& text)
{
    WriteAll(fd, text.Get(), text.Length());
}

const char* SignalName(int sig)
{
    switch (sig)
    {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

// Not for the crash path (getenv): resolved at install and before requested
// dumps, so the handler only reads the stored text.
void ResolveDumpDir()
{
    const char* dir = getenv("QUARN_DUMP_DIR");
    if (dir && *dir)
    {
        CopyText(s_szDumpDir, sizeof(s_szDumpDir), dir);
        return;
    }
    const char* tmp = getenv("TMPDIR");
    CTextBuffer path(s_szDumpDir, sizeof(s_szDumpDir));
    path.Str(tmp && *tmp ? tmp : "/tmp").Str("/quarn_dumps");
}

// Creates "<dir>/dump_<pid>_<n>.txt" with the first free n. Returns the
// descriptor or -1; `path` receives the file name.
int CreateDumpFile(char* path, size_t size)
{
    if (mkdir(s_szDumpDir, 0700) != 0 && errno != EEXIST)
        return -1;
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        uint32_t sequence = s_unNextDumpSequence.fetch_add(1);
        CTextBuffer name(path, size);
        name.Str(s_szDumpDir)
            .Str("/dump_")
            .Dec(static_cast<uint64_t>(getpid()))
            .Str("_")
            .Dec(sequence)
            .Str(".txt");
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

struct DumpCause
{
    int signal = 0; // 0 for a requested dump
    int signalCode = 0;
    const void* faultAddress = nullptr;
    uint32_t exceptionCode = 0;
    const void* exceptionInfo = nullptr;
    uint32_t buildId = 0;
};

void WriteDumpRecord(const DumpCause& cause)
{
    char path[PATH_MAX + 64];
    int fd = CreateDumpFile(path, sizeof(path));
    if (fd < 0)
    {
        char line[PATH_MAX + 128];
        CTextBuffer message(line, sizeof(line));
        message.Str("quarn: cannot create a dump file in ")
            .Str(s_szDumpDir)
            .Str(" (errno ")
            .Dec(static_cast<uint64_t>(errno));
        WriteText(STDERR_FILENO, message.Str(")\n"));
        return;
    }

    char exe[PATH_MAX];
    ssize_t cchExe = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[cchExe > 0 ? cchExe : 0] = '\0';

    char header[2048 + PATH_MAX];
    CTextBuffer record(header, sizeof(header));
    record.Str("Quarn dump record 1\n");
    if (cause.signal)
    {
        record.Str("Reason: crash\nSignal: ")
            .Dec(static_cast<uint64_t>(cause.signal))
            .Str(" ")
            .Str(SignalName(cause.signal));
        record.Str("\nSignal-Code: ").Dec(static_cast<uint64_t>(static_cast<uint32_t>(cause.signalCode)));
        record.Str("\nFault-Address: ").Hex(reinterpret_cast<uintptr_t>(cause.faultAddress)).Str("\n");
    }
    else
    {
        record.Str("Reason: requested\nException-Code: ").Hex(cause.exceptionCode);
        record.Str("\nException-Info: ").Hex(reinterpret_cast<uintptr_t>(cause.exceptionInfo));
        record.Str("\nBuild-Id: ").Dec(cause.buildId).Str("\n");
    }
    record.Str("Process: ").Dec(static_cast<uint64_t>(getpid())).Str("\n");
    record.Str("Thread: ").Dec(static_cast<uint64_t>(CurrentTid())).Str("\n");
    record.Str("Executable: ").Str(exe).Str("\n");
    record.Str("App-Id: ").Dec(s_unAppId.load()).Str("\n");
    record.Str("Version: ").Str(s_szVersion).Str("\n");
    record.Str("Build-Date: ").Str(s_szBuildDate).Str("\n");
    record.Str("Build-Time: ").Str(s_szBuildTime).Str("\n");
    record.Str("Full-Memory: ").Str(s_bFullMemoryDumps ? "yes" : "no").Str("\n");
    size_t cchComment = s_cchComment.load();
    record.Str("Comment-Bytes: ").Dec(cchComment).Str("\n");
    WriteText(fd, record);
    WriteAll(fd, s_szComment, cchComment);
    WriteAll(fd, "\nBacktrace:\n", 12);

    void* frames[kMaxBacktraceFrames];
    int cFrames = backtrace(frames, kMaxBacktraceFrames);
    backtrace_symbols_fd(frames, cFrames, fd);
    WriteAll(fd, "End of dump\n", 12);
    close(fd);

    char line[PATH_MAX + 128];
    CTextBuffer message(line, sizeof(line));
    WriteText(STDERR_FILENO, message.Str("quarn: wrote dump ").Str(path).Str("\n"));
}

// One dump at a time across threads. A thread that re-enters (a crash inside
// its own requested dump) goes on without waiting; it does not own the section.
bool EnterDumpSection()
{
    const pid_t tid = CurrentTid();
    for (;;)
    {
        pid_t expected = 0;
        if (s_tidDumping.compare_exchange_strong(expected, tid))
            return true;
        if (expected == tid)
            return false;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void LeaveDumpSection(bool owned)
{
    if (owned)
        s_tidDumping.store(0);
}

void RunPreMinidumpCallback()
{
    if (PFNQuarnPreMinidumpCallback callback = s_pfnPreMinidump.load())
        callback(s_pPreMinidumpContext.load());
}

void CrashSignalHandler(int sig, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    bool owned = EnterDumpSection();
    RunPreMinidumpCallback();
    DumpCause cause;
    cause.signal = sig;
    cause.signalCode = info ? info->si_code : 0;
    cause.faultAddress = info ? info->si_addr : nullptr;
    WriteDumpRecord(cause);
    LeaveDumpSection(owned);

    // End with the original signal: the default action applies once the
    // handler returns and the signal is no longer blocked.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(sig, &defaultAction, nullptr);
    raise(sig);
    errno = savedErrno;
}

// The handler runs on this stack for the installing thread, so a stack
// overflow there still gets its dump. Other threads use their own stacks.
void InstallAltStack()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t altStack = {};
    altStack.ss_sp = memory;
    altStack.ss_size = kAltStackSize;
    if (sigaltstack(&altStack, nullptr) != 0)
        munmap(memory, kAltStackSize);
}

void InstallSignalHandlers()
{
    struct sigaction action = {};
    action.sa_sigaction = CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kFatalSignals)
        sigaction(sig, &action, nullptr);
}

} // namespace

QUARN_API bool QuarnAPI_IsQuarnRunning()
{
    const char* value = getenv("QUARN_CLIENT_RUNNING");
    return value && *value && strcmp(value, "0") != 0;
}

QUARN_API void QuarnAPI_UseBreakpadCrashHandler(const char* version, const char* buildDate,
                                                const char* buildTime, bool fullMemoryDumps, void* context,
                                                PFNQuarnPreMinidumpCallback preMinidumpCallback)
{
    CopyText(s_szVersion, sizeof(s_szVersion), version);
    CopyText(s_szBuildDate, sizeof(s_szBuildDate), buildDate);
    CopyText(s_szBuildTime, sizeof(s_szBuildTime), buildTime);
    s_bFullMemoryDumps = fullMemoryDumps;
    s_pPreMinidumpContext.store(context);
    s_pfnPreMinidump.store(preMinidumpCallback);
    ResolveDumpDir();

    // The first backtrace() loads the unwinder, which must not happen inside
    // the handler.
    void* frame[1];
    backtrace(frame, 1);

    InstallAltStack();
    InstallSignalHandlers();
}

QUARN_API void QuarnAPI_SetBreakpadAppID(uint32_t appId)
{
    s_unAppId.store(appId);
}

QUARN_API void QuarnAPI_SetMiniDumpComment(const char* comment)
{
    size_t length = comment ? strnlen(comment, kCommentSize - 1) : 0;
    if (length)
        memcpy(s_szComment, comment, length);
    s_szComment[length] = '\0';
    s_cchComment.store(length);
}

QUARN_API void QuarnAPI_WriteMiniDump(uint32_t exceptionCode, void* exceptionInfo, uint32_t buildId)
{
    bool owned = EnterDumpSection();
    ResolveDumpDir();
    RunPreMinidumpCallback();
    DumpCause cause;
    cause.exceptionCode = exceptionCode;
    cause.exceptionInfo = exceptionInfo;
    cause.buildId = buildId;
    WriteDumpRecord(cause);
    LeaveDumpSection(owned);
}
