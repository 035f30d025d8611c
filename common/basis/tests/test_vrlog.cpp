/*
 * Exercises CVRLog by writing into temporary directories and reading the files back. ReadLines
 * splits a file into lines, and SplitLine and MessageOf strip the timestamped prefix, so tests
 * compare only the level and the message. CRecordingListener captures listener deliveries and can
 * run a hook inside each one, which tests re-entry. Environment switches are set before a log is
 * opened. Tests that start process-wide threads or need tracing run in forked children that leave
 * with _exit.
 */
#include "vrlog.h"

#include "driverlog.h"
#include "logbuffer.h"
#include "pathtools.h"
#include "threadwatchdog.h"

#include "tempfiles.h"
#include "textshape.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using testsupport::BHasShape;
using testsupport::CTempDir;
using testsupport::ReadFile;

// The lines of a file, each with its newline (a last line without one too).
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = ReadFile(path);
    size_t start = 0;
    // An empty file gives no lines.
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        // For "a\nb" this yields "a\n" and then "b".
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

void WriteBytes(const std::string& path, size_t count)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(count, 'o');
}

// Sets the access time to now and the modification time the given seconds earlier; a negative
// count puts it in the future. utimes takes access time first, then modification time.
void SetModifiedAgo(const std::string& path, long seconds)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval times[2] = {now, now};
    times[1].tv_sec -= seconds;
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// "<Www Mmm dd yyyy hh:mm:ss.uuuuuu> [<level>] - " and the message after it;
// empty when the line has no such prefix.
bool SplitLine(const std::string& line, std::string* level, std::string* message)
{
    const char* shape = "Aaa Aaa 99 9999 99:99:99.999999 [";
    // The fixed-width part up to the level's bracket is n characters long, and the level runs from
    // there to the "] - " separator.
    size_t n = strlen(shape);
    if (line.size() < n)
        return false;
    if (!BHasShape(line.substr(0, n), shape))
        return false;
    size_t close = line.find("] - ", n);
    if (close == std::string::npos)
        return false;
    *level = line.substr(n, close - n);
    *message = line.substr(close + 4);
    return true;
}

// Records a test failure if the prefix is missing or the level differs, but returns the message
// either way. The level defaults to Info.
std::string MessageOf(const std::string& line, const char* expectedLevel = "Info")
{
    std::string level, message;
    EXPECT_TRUE(SplitLine(line, &level, &message)) << line;
    EXPECT_EQ(level, expectedLevel) << line;
    return message;
}

struct Recorded
{
    uint64_t consoleId;
    std::string name;
    uint32_t timestamp;
    ELogLevel level;
    std::string text;
};

class CRecordingListener final : public ILogListener
{
public:
    void LogMessage(uint64_t consoleId, const char* logName, uint32_t timestampMs, ELogLevel level,
                    const char* text) override
    {
        // The delivery is stored before the hook runs, so the hook sees its own message already
        // counted.
        messages.push_back({consoleId, logName, timestampMs, level, text});
        if (onMessage)
            onMessage();
    }
    std::vector<Recorded> messages;
    std::function<void()> onMessage;
};

// A descriptor of this process open on `path`, or -1.
int FindOpenDescriptor(const std::string& path)
{
    // Compares the resolved path with each /proc/self/fd link target, and the last match wins. If
    // realpath fails, for example on a missing file, the result is -1.
    char resolved[PATH_MAX] = {};
    if (!realpath(path.c_str(), resolved))
        return -1;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(fds))
    {
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its output; the zeroed buffer and the size minus one keep
        // target terminated.
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && strcmp(resolved, target) == 0)
            found = atoi(entry->d_name);
    }
    closedir(fds);
    return found;
}
} // namespace

TEST(VRLog, LineFormatIncrementalLinesAndLevels)
{
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    // The log is named "<name>.txt" in the directory, with "<name>.previous.txt" beside it.
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "lines", false, 0));
    EXPECT_TRUE(log.InitLog("/nonexistent/elsewhere", "other", false, 0)); // already open: unchanged
    EXPECT_EQ(log.GetPath(), dir.File("lines.txt"));
    EXPECT_EQ(log.GetPreviousPath(), dir.File("lines.previous.txt"));

    log.Log("hello %d", 1);
    log.Log(ELogLevel::Warning, "ends in a newline\n");
    log.LogIncremental("first ");
    // A continuation's level does not change the line: the joined line keeps the Info level of its
    // first piece.
    log.LogIncremental(ELogLevel::Error, "second");
    log.Log(ELogLevel::Detail, "dropped");      // above the maximum: no change to the open line
    log.LogIncremental(ELogLevel::Detail, "x"); // dropped as well
    log.LogIncremental(" third");
    // A full Log while an incremental line is open first ends that line with a newline, which is
    // where "first second third" gets its newline.
    log.Log("after");
    // An empty message still produces a line of its own.
    log.Log("%s", "");
    // The last incremental piece stays without a newline in the file.
    log.LogIncremental("left open");

    auto lines = ReadLines(log.GetPath());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(MessageOf(lines[0]), "hello 1\n");
    EXPECT_EQ(MessageOf(lines[1], "Warning"), "ends in a newline\n");
    EXPECT_EQ(MessageOf(lines[2]), "first second third\n");
    EXPECT_EQ(MessageOf(lines[3]), "after\n");
    EXPECT_EQ(MessageOf(lines[4]), "\n");
    EXPECT_EQ(MessageOf(lines[5]), "left open");
    EXPECT_TRUE(log.WillLog(ELogLevel::Info));
    EXPECT_FALSE(log.WillLog(ELogLevel::Detail));
}

TEST(VRLog, LongMessagesAreCutToTheLineBuffer)
{
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "long", false, 0));
    std::string huge(10000, 'x');
    // A line is cut to kLineBufferSize - 1 characters in total, prefix and newline included.
    log.Log("%s", huge.c_str());
    log.Log("%s\n", huge.c_str()); // its own newline is cut off: one is put back
    // The first incremental piece is cut like a line but without the newline. The second adds up
    // to kLineBufferSize - 1 more, and the next Log closes the line.
    log.LogIncremental("%s", huge.c_str());
    log.LogIncremental("%s", huge.c_str()); // a continuation fills a whole buffer
    log.Log("next");

    auto lines = ReadLines(log.GetPath());
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(lines[i].size(), CVRLog::kLineBufferSize - 1) << i;
        EXPECT_EQ(lines[i].back(), '\n');
    }
    // Prefix + cut message (no newline), then 4095 characters of continuation.
    std::string prefix = lines[0].substr(0, lines[0].find("] - ") + 4);
    EXPECT_EQ(lines[2].size(), (CVRLog::kLineBufferSize - 1) + (CVRLog::kLineBufferSize - 1) + 1);
    // The cut keeps the start of the message.
    EXPECT_EQ(lines[2].substr(prefix.size(), 5), "xxxxx");
    EXPECT_EQ(MessageOf(lines[3]), "next\n");
}

TEST(VRLog, ListenersGetEveryLineOnceAndReplays)
{
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "listened", false, 0));
    CRecordingListener listener, other;
    // Adding the same listener twice registers it only once.
    log.AddLogListener(&listener);
    log.AddLogListener(&listener);
    log.AddLogListener(&other);
    log.Log(ELogLevel::Error, "to both");
    // A message above the maximum level reaches no listener either.
    log.Log(ELogLevel::Detail, "to nobody");
    log.RemoveLogListener(&other);
    log.RemoveLogListener(&other); // absent: ignored
    log.LogIncremental("a");
    log.LogIncremental("b");

    auto lines = ReadLines(log.GetPath());
    ASSERT_EQ(listener.messages.size(), 3u);
    ASSERT_EQ(other.messages.size(), 1u);
    // Listeners receive the whole line, prefix included, exactly as written to the file.
    EXPECT_EQ(listener.messages[0].text, lines[0]);
    // Live deliveries carry console id 0 and the log's name.
    EXPECT_EQ(listener.messages[0].consoleId, 0u);
    EXPECT_EQ(listener.messages[0].name, "listened");
    EXPECT_EQ(listener.messages[0].level, ELogLevel::Error);
    EXPECT_EQ(listener.messages[2].text, "b"); // a continuation as written

    // A replay carries the router's texts from the ring, with the console id.
    CLogBuffer::GetInstance();
    ::Log(ELogLevel::Warning, "ring one");
    ::Log("ring two\n");
    CRecordingListener late;
    // A null listener is ignored. A replay delivers each ring entry with its own level, the given
    // console id and this log's name.
    log.DumpLogBufferToListener(&late, 42);
    log.DumpLogBufferToListener(nullptr, 42);
    ASSERT_EQ(late.messages.size(), 2u);
    // Ring texts come without a prefix, and a newline is added where the message had none.
    EXPECT_EQ(late.messages[0].text, "ring one\n");
    EXPECT_EQ(late.messages[0].level, ELogLevel::Warning);
    EXPECT_EQ(late.messages[0].consoleId, 42u);
    EXPECT_EQ(late.messages[1].name, "listened");

    // A listener may log again from inside a write.
    CRecordingListener echoing;
    echoing.onMessage = [&]
    {
        // The hook logs only during its first delivery, so the nested write does not recurse
        // again.
        if (echoing.messages.size() == 1)
            log.Log("from the listener");
    };
    log.AddLogListener(&echoing);
    log.Log("outer");
    ASSERT_EQ(echoing.messages.size(), 2u);
    // The nested line is delivered as well, with its own full prefix.
    EXPECT_EQ(MessageOf(echoing.messages[1].text), "from the listener\n");

    log.CloseLog();
    EXPECT_FALSE(log.IsOpen());
    log.Log("after close");
    // Once closed, the log no longer reaches its listeners.
    EXPECT_EQ(echoing.messages.size(), 2u);
}

TEST(VRLog, RotationAtOpen)
{
    // An existing file over the limit is rotated when its modification time is at least 900
    // seconds past or lies in the future. A recent file may reach twice the limit. For example,
    // 200000 bytes against 0x20000 (131072) is kept when recent, since 200000 is under 262144,
    // while 300000 bytes is rotated. A limit of 0 never rotates.
    struct
    {
        const char* what;
        size_t existing;
        long ageSeconds;
        uint64_t limit;
        bool rotated;
    } cases[] = {
        {"old and over the limit", 200000, 1000, 0x20000, true},
        {"just 15 minutes old", 200000, 900, 0x20000, true},
        {"recent: twice the limit", 200000, 60, 0x20000, false},
        {"recent and over twice the limit", 300000, 60, 0x20000, true},
        {"in the future: not doubled", 200000, -3600, 0x20000, true},
        {"under the limit", 100000, 1000, 0x20000, false},
        {"no limit", 5000000, 1000, 0, false},
    };
    for (const auto& c : cases)
    {
        CTempDir dir("vrlog_test");
        std::string path = dir.File("rot.txt");
        // A 10-byte previous file shows whether rotation happened: afterwards it has either the
        // old file's size or still 10 bytes.
        WriteBytes(dir.File("rot.previous.txt"), 10);
        WriteBytes(path, c.existing);
        SetModifiedAgo(path, c.ageSeconds);
        CVRLog log(false);
        ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "rot", false, c.limit)) << c.what;
        log.Log("new line");
        int64_t length = GetFileLength(path.c_str());
        if (c.rotated)
        {
            EXPECT_EQ(GetFileLength((dir.File("rot.previous.txt")).c_str()), static_cast<int64_t>(c.existing))
                << c.what;
            // After rotation, the current file holds only the new line.
            EXPECT_EQ(ReadLines(path).size(), 1u) << c.what;
        }
        else
        {
            EXPECT_EQ(GetFileLength((dir.File("rot.previous.txt")).c_str()), 10) << c.what;
            EXPECT_GT(length, static_cast<int64_t>(c.existing)) << c.what;
        }
        log.CloseLog();
    }
}

TEST(VRLog, SomethingElseAtTheLogPathIsNotRotated)
{
    CTempDir dir("vrlog_test");
    // A non-empty directory at the log path cannot be opened as a file or moved aside.
    ASSERT_EQ(mkdir((dir.File("odd.txt")).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.File("odd.txt/inside")).c_str(), 0700), 0);
    CVRLog log(false);
    testing::internal::CaptureStderr();
    // InitLog still succeeds through the timestamped fallback, and standard error records the
    // failure.
    EXPECT_TRUE(log.InitLog(dir.Path().c_str(), "odd", false, 0x20000));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ERROR: Failed to open log file " + (dir.File("odd.txt")) +
                          ", attempting timestamped filename"),
              std::string::npos);
    // The directory is left where it was; the log went to a timestamped file.
    EXPECT_TRUE(Path_IsDirectory(dir.File("odd.txt/inside")));
    EXPECT_FALSE(Path_Exists(dir.File("odd.previous.txt")));
    // The fallback file sits in the same directory, with a name beginning "<name>-".
    EXPECT_EQ(log.GetPath().rfind(dir.File("odd-"), 0), 0u);
    log.Log("still logging");
    EXPECT_EQ(ReadLines(log.GetPath()).size(), 1u);
}

TEST(VRLog, FailuresLeaveTheProcessRunning)
{
    CTempDir dir("vrlog_test");
    WriteBytes(dir.File("plainfile"), 1);
    {
        // The directory cannot be created: nothing is opened.
        CVRLog log(false);
        testing::internal::CaptureStderr();
        // A path below a regular file cannot become a directory. InitLog fails and the error names
        // the path.
        EXPECT_FALSE(log.InitLog((dir.File("plainfile/sub")).c_str(), "x", false, 0));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("plainfile/sub"), std::string::npos);
        EXPECT_FALSE(log.IsOpen());
        // Logging on a log that failed to open must not crash.
        log.Log("dropped");
    }
    {
        // Neither the file nor its timestamped fallback can be opened.
        CVRLog log(false);
        // A 300-character name is longer than a file name may be, so both the file and its
        // timestamped fallback fail.
        std::string tooLong(300, 'n');
        testing::internal::CaptureStderr();
        EXPECT_FALSE(log.InitLog(dir.Path().c_str(), tooLong.c_str(), false, 0));
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("ERROR: Failed to open log file"), std::string::npos);
        EXPECT_NE(errors.find("FATAL: Failed to open log file"), std::string::npos);
        EXPECT_NE(errors.find(", failing out!\n"), std::string::npos);
        EXPECT_FALSE(log.IsOpen());
        log.Log("dropped");
    }
    {
        // A full disk: lines are lost, everything else goes on.
        ASSERT_EQ(symlink("/dev/full", (dir.File("full.txt")).c_str()), 0);
        CVRLog log(false);
        ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "full", false, 0x20000));
        CRecordingListener listener;
        log.AddLogListener(&listener);
        for (int i = 0; i < 100; ++i)
            log.Log("line %d", i);
        // Listeners still get every line while the file writes fail, and the log stays open.
        EXPECT_EQ(listener.messages.size(), 100u);
        EXPECT_TRUE(log.IsOpen());
    }
}

TEST(VRLog, FilesAreClosedOnExec)
{
    CTempDir dir("vrlog_test");
    setenv("VR_COMBINED_LOGGING", "1", 1);
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "cloexec", false, 0));
    for (const std::string& path : {log.GetPath(), log.GetCombinedPath()})
    {
        int fd = FindOpenDescriptor(path);
        ASSERT_GE(fd, 0) << path;
        // Both descriptors carry FD_CLOEXEC, so programs started by exec do not inherit them.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << path;
    }
}

TEST(VRLog, CombinedLogCarriesTheProgramName)
{
    CTempDir dir("vrlog_test");
    setenv("VR_COMBINED_LOGGING", "1", 1);
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "prog", false, 0));
    // The combined log is vrcombined_log.txt in the same directory.
    EXPECT_EQ(log.GetCombinedPath(), dir.File("vrcombined_log.txt"));
    log.Log(ELogLevel::Warning, "combined %d", 1);
    log.LogIncremental("part one");
    log.LogIncremental(", part two");
    log.Log("done");

    auto own = ReadLines(log.GetPath());
    auto combined = ReadLines(dir.File("vrcombined_log.txt"));
    ASSERT_EQ(own.size(), 3u);
    ASSERT_EQ(combined.size(), 3u);
    EXPECT_EQ(MessageOf(combined[0], "Warning"), "prog - combined 1\n");
    // The combined line carries the same timestamp as the log's own copy.
    EXPECT_EQ(combined[0].substr(0, combined[0].find(" [")), own[0].substr(0, own[0].find(" [")));
    // Incremental pieces are joined into one combined line, closed by the next Log.
    EXPECT_EQ(MessageOf(combined[1]), "prog - part one, part two\n");
    EXPECT_EQ(MessageOf(combined[2]), "prog - done\n");
}

TEST(VRLog, NoCombinedLogWhenSwitchedOff)
{
    // "0" switches the combined log off.
    setenv("VR_COMBINED_LOGGING", "0", 1);
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "solo", false, 0));
    log.Log("line");
    EXPECT_FALSE(Path_Exists(dir.File("vrcombined_log.txt")));
}

TEST(VRLog, RotationAtTenMebibytes)
{
    CTempDir dir("vrlog_test");
    setenv("VR_COMBINED_LOGGING", "1", 1);
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "big", false, 0));
    std::string payload(1000, 'p');
    int count = 0;
    // Writes lines of roughly 1000 bytes until the previous file appears, that is, until the first
    // rotation.
    while (!Path_Exists(dir.File("big.previous.txt")))
        log.Log("%06d %s", count++, payload.c_str());
    // One more line after the rotation, numbered count - 1, is the only line in the new current
    // file.
    log.Log("%06d %s", count++, payload.c_str());

    // The rotating line is the last of the previous generation: a line
    // counts with one byte more than it takes in the file.
    auto previousLines = ReadLines(dir.File("big.previous.txt"));
    uint64_t counted = 0;
    for (const std::string& line : previousLines)
        counted += line.size() + 1;
    EXPECT_GT(counted, CVRLog::kRotateBytes);
    // Rotation happens on the first line that takes the running count past kRotateBytes, and not
    // before.
    EXPECT_LE(counted - (previousLines.back().size() + 1), CVRLog::kRotateBytes);
    auto current = ReadLines(log.GetPath());
    ASSERT_EQ(current.size(), 1u);
    char expected[16];
    snprintf(expected, sizeof(expected), "%06d ", count - 1);
    EXPECT_EQ(MessageOf(current[0]).substr(0, 7), expected);
    // The combined log rotates with it.
    EXPECT_TRUE(Path_Exists(dir.File("vrcombined_log.previous.txt")));
    // The combined log's current file also holds only the one line written after the rotation.
    EXPECT_EQ(ReadLines(dir.File("vrcombined_log.txt")).size(), 1u);
}

TEST(VRLog, ConcurrentLinesStayWholeThroughRotation)
{
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "threads", false, 0));
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 4000; // 4 × 4000 × ~800 bytes: rotates once
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&log, t]
            {
                // Each thread uses its own letter and its own payload length, so a torn or
                // interleaved line cannot match the expected text.
                std::string payload(760 + t, static_cast<char>('a' + t));
                for (int i = 0; i < kLinesEach; ++i)
                    log.Log("T%d N%05d %s", t, i, payload.c_str());
            });
    for (auto& thread : threads)
        thread.join();

    // Every line of both generations is whole, and each thread's lines, the
    // previous generation's followed by the current one's, are all of them in
    // order: nothing was lost or reordered across the rotation.
    std::map<int, std::vector<int>> seen;
    // The previous file is read first, so each thread's numbers must run from 0 to 3999 in order.
    for (const std::string& path : {log.GetPreviousPath(), log.GetPath()})
    {
        ASSERT_TRUE(Path_Exists(path)) << path;
        for (const std::string& line : ReadLines(path))
        {
            std::string message = MessageOf(line);
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(message.c_str(), "T%d N%d ", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            char expected[1024];
            snprintf(expected, sizeof(expected), "T%d N%05d %s\n", t, i,
                     std::string(760 + t, static_cast<char>('a' + t)).c_str());
            ASSERT_EQ(message, expected) << "torn line in " << path;
            seen[t].push_back(i);
        }
    }
    // The previous generation holds more than 10000000 bytes, which confirms a rotation took
    // place.
    EXPECT_GT(GetFileLength(log.GetPreviousPath().c_str()), 10000000);
    for (int t = 0; t < kThreads; ++t)
    {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLinesEach)) << "thread " << t;
        for (int i = 0; i < kLinesEach; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(VRLog, MaximumLevel)
{
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "levels", false, 0));
    // Out-of-range values are clamped: 7 becomes Detail and -3 becomes Fatal. The lines read back
    // show the clamped numbers 4 and 0.
    log.SetMaxLogLevel(static_cast<ELogLevel>(7));
    EXPECT_EQ(log.GetMaxLogLevel(), ELogLevel::Detail);
    log.SetMaxLogLevel(ELogLevel::Info);
    log.SetMaxLogLevel(static_cast<ELogLevel>(-3));
    EXPECT_EQ(log.GetMaxLogLevel(), ELogLevel::Fatal);
    log.SetMaxLogLevel(ELogLevel::Warning); // announced at Info, which Fatal does not admit
    auto lines = ReadLines(log.GetPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(MessageOf(lines[0]), "Log Level Set to 4\n");
    EXPECT_EQ(MessageOf(lines[1]), "Log Level Set to 0\n");

    // The free form also sets the ring's maximum, unclamped.
    SetMaxLogLevel(static_cast<ELogLevel>(9));
    EXPECT_EQ(GetVRLog()->GetMaxLogLevel(), ELogLevel::Detail);
    EXPECT_EQ(CLogBuffer::GetInstance()->GetMaxLogLevel(), static_cast<ELogLevel>(9));
    // With the ring's maximum at 9, Detail is admitted.
    EXPECT_TRUE(WillLog(ELogLevel::Detail));
}

TEST(VRLog, ProcessLogIsARouterSink)
{
    CTempDir dir("vrlog_test");
    // The process-wide log is g_VRLog.
    ASSERT_EQ(GetVRLog(), &g_VRLog);
    // The free InitLog names the file "<name>_<executable name>.txt".
    ASSERT_TRUE(InitLog(dir.Path().c_str(), "routed"));
    std::string path = g_VRLog.GetPath();
    EXPECT_EQ(path, dir.File("routed_" + Path_GetExecutableName() + ".txt"));

    CVRLog privateLog(false);
    // With a null name, the log takes the executable's name.
    ASSERT_TRUE(privateLog.InitLog(dir.Path().c_str(), nullptr, true, 0));
    EXPECT_EQ(privateLog.GetName(), Path_GetExecutableName());

    ::Log(ELogLevel::Warning, "through the router %d", 5);
    // Each string becomes its own line. The call with a null first argument writes nothing to this
    // file, which is why four lines remain.
    DumpLogStrings({"dumped one\n", "dumped two\n"});
    DumpLogStrings(nullptr, {"nowhere\n"});
    {
        // The timer's formatted message has been written by the end of its scope.
        CLogTimer timer("timed %.1f units", 0.0);
    }
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(MessageOf(lines[0], "Warning"), "through the router 5\n");
    EXPECT_EQ(MessageOf(lines[1]), "dumped one\n");
    EXPECT_EQ(MessageOf(lines[2]), "dumped two\n");
    EXPECT_EQ(MessageOf(lines[3]), "timed 0.0 units\n");
    // The private log receives nothing from the router.
    EXPECT_TRUE(ReadLines(privateLog.GetPath()).empty());

    CloseLog();
    ::Log("after close");
    // After the free CloseLog, router messages no longer reach the file.
    EXPECT_EQ(ReadLines(path).size(), 4u);
}

TEST(VRLog, EchoToStandardError)
{
    // With VR_LOG_DEBUG set to 1, every line is echoed to standard error, identical to the file.
    setenv("VR_LOG_DEBUG", "1", 1);
    CTempDir dir("vrlog_test");
    CVRLog log(false);
    ASSERT_TRUE(log.InitLog(dir.Path().c_str(), "echo", false, 0));
    testing::internal::CaptureStderr();
    log.Log("echoed");
    std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(echoed, ReadFile(log.GetPath()));
}

TEST(VRLog, BeforeOpeningLinesGoToTheDriverLog)
{
    struct Recorder final : vr::IVRDriverLog
    {
        std::vector<std::string> lines;
        void Log(const char* text) override { lines.push_back(text); }
    } driver;
    CVRLog log(false);
    log.Log(ELogLevel::Detail, "unopened %d", 1); // dropped: no driver log yet
    ASSERT_TRUE(InitDriverLog(&driver));
    log.Log(ELogLevel::Detail, "unopened %d", 2); // no level check on this path
    CleanupDriverLog();
    // The driver log gets only the formatted text, without the prefix or a newline.
    EXPECT_EQ(driver.lines, (std::vector<std::string>{"unopened 2"}));
}

TEST(VRLog, WatchdogDetailIsSetWhileWritingAndRestored)
{
    // A watchdog starts the process-wide evaluation thread; a child process
    // keeps it out of this one and leaves with _exit, past the static
    // destructors the thread may still be racing at exit.
    CTempDir dir("vrlog_test");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CVRLog log(false);
        if (!log.InitLog(dir.Path().c_str(), "detail", false, 0))
            _exit(2);
        // The watchdog is disabled, but creating it starts the evaluation thread.
        CThreadWatchdog watchdog("test", 60.0f, CThreadWatchdog::Disabled);
        CThreadWatchdog::SetDetailString("before");
        CRecordingListener listener;
        std::string during;
        // Records the watchdog detail string as it is while the line is being written.
        listener.onMessage = [&] { during = CThreadWatchdog::GetDetailString(); };
        log.AddLogListener(&listener);
        log.Log("x");
        log.RemoveLogListener(&listener);
        bool restored = strcmp(CThreadWatchdog::GetDetailString(), "before") == 0;
        // The detail string reads "LogDirect" during the write and goes back to its earlier value
        // afterwards.
        _exit(during == "LogDirect" && restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(VRLog, EchoWhileTraced)
{
    CTempDir dir("vrlog_test");
    std::string echoPath = dir.File("stderr.txt");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The parent becomes this process's tracer, as a debugger would.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        int fd = open(echoPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(2);
        // Cleared so that only the tracing can cause the echo.
        unsetenv("VR_LOG_DEBUG");
        CVRLog log(false);
        if (!log.InitLog(dir.Path().c_str(), "traced", false, 0))
            _exit(3);
        log.Log("seen by the debugger");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "tracing is not permitted here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string echoed = ReadFile(echoPath);
    // The echo is the whole line, prefix included, and matches the file exactly.
    EXPECT_NE(echoed.find("[Info] - seen by the debugger\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed, ReadFile(dir.File("traced.txt")));
}
