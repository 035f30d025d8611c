#include "vrlog.h"

#include "driverlog.h"
#include "envvartools.h"
#include "logbuffer.h"
#include "logformat.h"
#include "pathtools.h"
#include "platformqueries.h"
#include "systemtime.h"
#include "threadwatchdog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

constinit CLoggingMutex g_LoggingMutex;
CVRLog g_VRLog(true);

namespace
{
constexpr uint64_t kRecentlyWrittenSeconds = 900;
constexpr const char* kCombinedName = "vrcombined_log.txt";
constexpr const char* kPreviousCombinedName = "vrcombined_log.previous.txt";

// Decided by the first InitLog of the process and kept.
bool s_bCombinedLoggingChecked = false;
bool s_bCombinedLogging = false;

// A base-10 number that is non-zero; unset, empty or non-numeric is false.
bool BEnvironmentFlag(const char* name)
{
    std::string value = GetEnvironmentVariable(name);
    return strtol(value.c_str(), nullptr, 10) != 0;
}

// Close-on-exec, so that programs the process starts do not inherit the log.
FILE* OpenForAppend(const std::string& path)
{
    return fopen(path.c_str(), "ae");
}

// Writes every byte of the pieces with as few system calls as possible: one,
// unless a signal or a short write intervenes. A line goes out in one write to
// a file opened for appending, so lines of other writers (the combined log is
// shared between processes) never land inside it. Returns the bytes written;
// fewer on an error such as a full disk, where the rest of the line is dropped
// rather than kept for later.
size_t WriteFully(int fd, iovec* pieces, int count)
{
    size_t total = 0;
    while (count > 0)
    {
        ssize_t n = writev(fd, pieces, count);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        total += static_cast<size_t>(n);
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len)
        {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0)
        {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return total;
}

// One piece: a plain write, which the kernel serves with less work than a
// vector of one.
size_t WriteFully(int fd, const char* text, size_t length)
{
    size_t total = 0;
    while (total < length)
    {
        ssize_t n = write(fd, text + total, length - total);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        total += static_cast<size_t>(n);
    }
    return total;
}

size_t WriteFully(FILE* file, const char* text, size_t length)
{
    return WriteFully(fileno(file), text, length);
}

// Moves `path` to `previousPath`, replacing it. Results are not checked: the
// file is reopened at its path whatever happened.
void MoveToPrevious(const std::string& path, const std::string& previousPath)
{
    BDeleteFileIfExists(previousPath.c_str());
    BRenameFile(path.c_str(), previousPath.c_str());
}

// The length of a regular file at `path`, or 0 when there is none or it is
// not a regular file: something else at the log's path (a directory, a
// device) has no length that could call for rotating it away.
uint64_t ExistingLogLength(const std::string& path)
{
    int64_t length = GetFileLength(path.c_str());
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// Sets the calling thread's watchdog detail for the scope and restores the
// earlier one on every way out.
class CWatchdogDetailScope
{
public:
    explicit CWatchdogDetailScope(const char* detail) : m_pchSaved(CThreadWatchdog::GetDetailString())
    {
        CThreadWatchdog::SetDetailString(detail);
    }
    ~CWatchdogDetailScope() { CThreadWatchdog::SetDetailString(m_pchSaved); }
    CWatchdogDetailScope(const CWatchdogDetailScope&) = delete;
    CWatchdogDetailScope& operator=(const CWatchdogDetailScope&) = delete;

private:
    const char* m_pchSaved;
};

size_t Append(char* buffer, size_t at, size_t size, const char* text)
{
    size_t length = strlen(text);
    if (at + length >= size)
        length = at < size - 1 ? size - 1 - at : 0;
    memcpy(buffer + at, text, length);
    buffer[at + length] = '\0';
    return at + length;
}
} // namespace

CVRLog::CVRLog(bool useProcessRouter)
{
    m_bEchoToStderr = BEnvironmentFlag("VR_LOG_DEBUG");
    if (!useProcessRouter)
        m_pPrivateRouter = std::make_unique<CLog>();
}

CVRLog::~CVRLog()
{
    m_pRouterCallback.reset();
}

bool CVRLog::InitLog(const char* directory, const char* name, bool appendExecutableName, uint64_t sizeLimit)
{
    if (IsOpen())
        return true;
    m_sDirectory = directory ? directory : "";

    if (!s_bCombinedLoggingChecked)
    {
        s_bCombinedLoggingChecked = true;
        s_bCombinedLogging = BEnvironmentFlag("VR_COMBINED_LOGGING");
    }

    if (m_sDirectory.empty() || !BCreateDirectoryRecursive(m_sDirectory.c_str()))
    {
        fprintf(stderr, "ERROR: Failed to create log directory \"%s\"\n", m_sDirectory.c_str());
        return false;
    }

    bool hasName = name && *name;
    if (hasName && !appendExecutableName)
        m_sName = name;
    else if (hasName)
        m_sName = std::string(name) + "_" + Path_GetExecutableName();
    else
        m_sName = Path_GetExecutableName();

    m_sPath = Path_Join(m_sDirectory, m_sName + ".txt");
    m_sPreviousPath = Path_Join(m_sDirectory, m_sName + ".previous.txt");

    // A file written within the last 15 minutes belongs to a run that just
    // ended (or keeps restarting): let it grow to twice the limit before an
    // open moves it aside. A modification time in the future does not count.
    uint64_t limit = sizeLimit;
    int64_t modified = 0;
    if (GetFileWriteTime(m_sPath.c_str(), &modified) == 0 &&
        static_cast<uint64_t>(static_cast<int64_t>(time(nullptr)) - modified) < kRecentlyWrittenSeconds)
        limit *= 2;

    m_nBytesWritten = ExistingLogLength(m_sPath);
    if (limit != 0 && limit < m_nBytesWritten)
    {
        MoveToPrevious(m_sPath, m_sPreviousPath);
        m_nBytesWritten = 0;
    }

    FILE* file = OpenForAppend(m_sPath);
    if (!file)
    {
        fprintf(stderr, "ERROR: Failed to open log file %s, attempting timestamped filename\n",
                m_sPath.c_str());
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        char stamp[128];
        if (strftime(stamp, sizeof(stamp), "%Y-%m-%d-%p_%I_%M_%S", &local) == 0)
            stamp[0] = '\0';
        m_sPath = Path_Join(m_sDirectory, m_sName + "-" + stamp + ".txt");
        file = OpenForAppend(m_sPath);
        if (!file)
            fprintf(stderr, "FATAL: Failed to open log file %s, failing out!\n", m_sPath.c_str());
        // A fresh file: whatever the untimestamped one held does not count.
        m_nBytesWritten = file ? ExistingLogLength(m_sPath) : 0;
    }

    if (s_bCombinedLogging)
    {
        m_sCombinedPath = Path_Join(m_sDirectory, kCombinedName);
        m_sPreviousCombinedPath = Path_Join(m_sDirectory, kPreviousCombinedName);
        if (limit != 0 && limit < ExistingLogLength(m_sCombinedPath))
            MoveToPrevious(m_sCombinedPath, m_sPreviousCombinedPath);
        if (m_pCombinedFile)
            fclose(m_pCombinedFile);
        m_pCombinedFile = OpenForAppend(m_sCombinedPath);
        if (!m_pCombinedFile)
            fprintf(stderr, "ERROR: Failed to open combined log file %s\n", m_sCombinedPath.c_str());
    }

    m_pFile.store(file, std::memory_order_release);
    if (file)
    {
        m_pRouterCallback.reset();
        m_pRouterCallback = std::make_unique<CLogCallback>(m_pPrivateRouter.get());
        m_pRouterCallback->Initialize(
            [this](ELogLevel level, const char* text, void*) { Log(level, "%s", text); }, nullptr);
    }

    return file && (!s_bCombinedLogging || m_pCombinedFile);
}

void CVRLog::CloseLog()
{
    m_pRouterCallback.reset();
    std::lock_guard lock(g_LoggingMutex);
    if (FILE* file = m_pFile.exchange(nullptr, std::memory_order_acq_rel))
        fclose(file);
    // The combined copy ends with the log; a later InitLog opens it again.
    if (m_pCombinedFile)
    {
        fclose(m_pCombinedFile);
        m_pCombinedFile = nullptr;
    }
    m_bLineOpen = false;
    m_vecListeners.clear();
    m_sDirectory.clear();
}

void CVRLog::LogDirect(ELogLevel level, bool incremental, const char* format, va_list args)
{
    CWatchdogDetailScope detail("LogDirect");

    if (!IsOpen())
    {
        if (IsDriverLogActive())
            DriverLogVarArgs(format, args);
        return;
    }
    if (!WillLog(level))
        return;

    std::lock_guard lock(g_LoggingMutex);
    if (!IsOpen())
        return;

    char line[kLineBufferSize];
    size_t length = 0;
    size_t prefixLength = 0;
    // A continuation has no time stamp; it counts as written in the second of
    // the line it continues.
    int64_t timeOfDaySeconds = m_nDebuggerCheckedSecond;
    if (incremental && m_bLineOpen)
    {
        int n = V_FormatLogText(line, sizeof(line), format, args);
        length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(line) - 1);
        line[length] = '\0';
    }
    else
    {
        if (m_bLineOpen)
            line[length++] = '\n'; // end the open incremental line
        timeval now{};
        gettimeofday(&now, nullptr);
        timeOfDaySeconds = now.tv_sec;
        length += V_FormatVRLogTimeString(line + length, sizeof(line) - length, now, true);
        line[length] = '\0';
        length = Append(line, length, sizeof(line), " [");
        length = Append(line, length, sizeof(line), LogLevelName(level));
        length = Append(line, length, sizeof(line), "] - ");
        prefixLength = length;

        size_t space = sizeof(line) - length;
        int n = V_FormatLogText(line + length, space, format, args);
        if (n < 0)
            line[length] = '\0'; // a failed format writes an empty message
        else
            length += std::min(static_cast<size_t>(n), space - 1);

        if (!incremental && line[length - 1] != '\n')
        {
            if (length < sizeof(line) - 1)
            {
                line[length++] = '\n';
                line[length] = '\0';
            }
            else
            {
                line[length - 1] = '\n';
            }
        }
    }

    WriteLineLocked(level, incremental, line, length, prefixLength, timeOfDaySeconds);
}

void CVRLog::WriteLineLocked(ELogLevel level, bool incremental, const char* line, size_t length,
                             size_t prefixLength, int64_t timeOfDaySeconds)
{
    FILE* file = m_pFile.load(std::memory_order_relaxed);
    size_t written = WriteFully(file, line, length);

    // A line counts with its terminating zero, as a whole; a line cut short
    // by a write error (a full disk) counts only what reached the file. The
    // state is brought up to date before the listeners run, so that a line a
    // listener logs from inside this one starts cleanly after it.
    m_nBytesWritten += written == length ? length + 1 : written;
    m_bLineOpen = incremental;

    if (!m_vecListeners.empty())
    {
        uint32_t timestamp = GetLogTimestampMs();
        // By index: a listener may add or remove listeners while called.
        for (size_t i = 0; i < m_vecListeners.size(); ++i)
            m_vecListeners[i]->LogMessage(0, m_sName.c_str(), timestamp, level, line);
    }

    if (m_pCombinedFile)
    {
        if (prefixLength > 0)
        {
            // "<time> [<level>] - <name> - <message>"
            static const char kSeparator[] = " - ";
            iovec pieces[4] = {
                {const_cast<char*>(line), prefixLength},
                {const_cast<char*>(m_sName.data()), m_sName.size()},
                {const_cast<char*>(kSeparator), sizeof(kSeparator) - 1},
                {const_cast<char*>(line + prefixLength), length - prefixLength},
            };
            WriteFully(fileno(m_pCombinedFile), pieces, 4);
        }
        else
        {
            // A continuation of an incremental line carries no prefix.
            WriteFully(m_pCombinedFile, line, length);
        }
    }

    if (BEchoToStderrLocked(timeOfDaySeconds))
        WriteFully(STDERR_FILENO, line, length);

    if (m_nBytesWritten > kRotateBytes)
        RotateLocked();
}

bool CVRLog::BEchoToStderrLocked(int64_t timeOfDaySeconds)
{
    if (m_bEchoToStderr)
        return true;
    if (!m_bEchoWhenDebugged)
        return false;
    // Asked again whenever the line's second differs from the last asking
    // (the wall clock may also step back).
    if (timeOfDaySeconds != m_nDebuggerCheckedSecond)
    {
        m_bDebuggerAttached = Plat_IsInDebugSession();
        m_nDebuggerCheckedSecond = timeOfDaySeconds;
    }
    return m_bDebuggerAttached;
}

void CVRLog::RotateLocked()
{
    FILE* file = m_pFile.load(std::memory_order_relaxed);
    fclose(file);
    MoveToPrevious(m_sPath, m_sPreviousPath);
    m_nBytesWritten = 0;
    file = OpenForAppend(m_sPath);
    if (!file)
        fprintf(stderr, "ERROR: Failed to reopen log file %s after rotating it\n", m_sPath.c_str());
    m_pFile.store(file, std::memory_order_release);

    if (m_pCombinedFile)
    {
        fclose(m_pCombinedFile);
        MoveToPrevious(m_sCombinedPath, m_sPreviousCombinedPath);
        m_pCombinedFile = OpenForAppend(m_sCombinedPath);
        if (!m_pCombinedFile)
            fprintf(stderr, "ERROR: Failed to reopen combined log file %s after rotating it\n",
                    m_sCombinedPath.c_str());
    }
}

void CVRLog::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(ELogLevel::Info, false, format, args);
    va_end(args);
}

void CVRLog::Log(ELogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(level, false, format, args);
    va_end(args);
}

void CVRLog::LogIncremental(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(ELogLevel::Info, true, format, args);
    va_end(args);
}

void CVRLog::LogIncremental(ELogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogDirect(level, true, format, args);
    va_end(args);
}

void CVRLog::SetMaxLogLevel(ELogLevel level)
{
    int32_t clamped = std::clamp(static_cast<int32_t>(level), static_cast<int32_t>(ELogLevel::Fatal),
                                 static_cast<int32_t>(ELogLevel::Detail));
    if (clamped != static_cast<int32_t>(ELogLevel::Info))
        Log("Log Level Set to %d\n", clamped);
    m_eMaxLevel.store(static_cast<ELogLevel>(clamped), std::memory_order_relaxed);
}

void CVRLog::AddLogListener(ILogListener* listener)
{
    std::lock_guard lock(g_LoggingMutex);
    if (std::find(m_vecListeners.begin(), m_vecListeners.end(), listener) == m_vecListeners.end())
        m_vecListeners.push_back(listener);
}

void CVRLog::RemoveLogListener(ILogListener* listener)
{
    std::lock_guard lock(g_LoggingMutex);
    auto it = std::find(m_vecListeners.begin(), m_vecListeners.end(), listener);
    if (it != m_vecListeners.end())
        m_vecListeners.erase(it);
}

void CVRLog::DumpLogBufferToListener(ILogListener* listener, uint64_t consoleId)
{
    if (!listener)
        return;
    for (const BufferedLogMessage_t& message : CLogBuffer::GetInstance()->CopyLogBuffer())
        listener->LogMessage(consoleId, m_sName.c_str(), message.m_unTimestampMs, message.m_eLevel,
                             message.m_sText.c_str());
}

CVRLog* GetVRLog()
{
    return &g_VRLog;
}

bool InitLog(const char* directory, const char* name)
{
    return g_VRLog.InitLog(directory, name, true, 0x20000);
}

void CloseLog()
{
    g_VRLog.CloseLog();
}

bool WillLog(ELogLevel level)
{
    return g_VRLog.WillLog(level);
}

void SetMaxLogLevel(ELogLevel level)
{
    g_VRLog.SetMaxLogLevel(level);
    CLogBuffer::GetInstance()->SetMaxLogLevel(level);
}

void DumpLogStrings(CVRLog* log, const std::vector<std::string>& strings)
{
    if (!log)
        return;
    for (const std::string& text : strings)
    {
        if (log->IsOpen())
            log->Log("%s", text.c_str());
        else
            printf("%s", text.c_str());
    }
}

void DumpLogStrings(const std::vector<std::string>& strings)
{
    DumpLogStrings(&g_VRLog, strings);
}

CLogTimer::CLogTimer(const char* format, double scale)
    : m_pchFormat(format), m_flScale(scale), m_flStart(GetSystemTime())
{
}

CLogTimer::~CLogTimer()
{
    ::Log(m_pchFormat, (GetSystemTime() - m_flStart) * m_flScale);
}
