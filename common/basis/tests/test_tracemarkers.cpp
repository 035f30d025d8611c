/*
 * Exercises the trace marker writer against a scratch file it is redirected to. Strings are
 * appended to the first marker path that opens, else the second, and a failed open is not retried
 * until five seconds of system time have passed. Scoped events write a begin line on construction
 * and an end line on destruction, sharing one event id and the process id. Markers are cut to 511
 * characters, and concurrent writers neither lose bytes nor share ids. Further tests cover a
 * writer that arrives while the first open is still blocked, and ALBasename's
 * last-three-components rule.
 */
#include "tracemarkers.h"

#include "systemtime.h"
#include "threadtools.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// A scratch directory with a stand-in marker file; the marker writer is
// pointed at it for the life of the object.
class CMarkerFile
{
public:
    // An empty path means the scratch directory could not be made.
    CMarkerFile() { EXPECT_FALSE(m_dir.empty()) << "mkdtemp failed"; }

    // Clears the test paths when the scratch file goes away, so the next test starts with no
    // marker file set.
    ~CMarkerFile() { tracemarkers_detail::SetMarkerPathsForTesting(nullptr, nullptr); }

    CMarkerFile(const CMarkerFile&) = delete;
    CMarkerFile& operator=(const CMarkerFile&) = delete;

    // Creating an empty file lets the writer's open succeed. Tests that leave it uncreated see the
    // open fail.
    void Create() const { std::ofstream(m_path).flush(); }

    std::string Read() const { return testsupport::ReadFile(m_path); }

    // m_temp is declared before m_dir and m_path, so the directory exists before the paths are
    // built from it.
    testsupport::CTempDir m_temp{"tracemarkers"};
    const std::string m_dir = m_temp.Path();
    const std::string m_path = m_dir + "/trace_marker";
};
} // namespace

TEST(TraceMarkers, FirstMarkerOpensAtOnceAndFallsBackToTheSecondFile)
{
    GetSystemTime(); // the time base starts now, as at process start-up
    CMarkerFile marker;
    marker.Create();
    const std::string missing = marker.m_dir + "/missing";
    // The first path does not exist, so the writer falls back to the second. A null string adds
    // nothing to the file.
    tracemarkers_detail::SetMarkerPathsForTesting(missing.c_str(), marker.m_path.c_str());

    EventWriteString("first");
    EventWriteString("second", VRTraceEvent_Generic);
    EventWriteString(nullptr);
    EXPECT_EQ(marker.Read(), "firstsecond");
    // Profiling initialisation reports success once a marker file is open.
    EXPECT_TRUE(VrInitGpuProfiling());
}

TEST(TraceMarkers, FailedOpenIsRetriedOnlyAfterFiveSeconds)
{
    CMarkerFile marker;
    tracemarkers_detail::SetMarkerPathsForTesting(marker.m_path.c_str(), nullptr);

    EventWriteString("lost while the file is missing");
    marker.Create();
    // The earlier failed open is recent, so this marker is dropped even though the file now
    // exists.
    EventWriteString("lost until the next attempt is due");
    EXPECT_EQ(marker.Read(), "");

    // Moving the time base back makes 6 seconds pass at once.
    const uint64_t sixSeconds = SecondsToSystemTicks(6.0);
    // Guards the subtraction against underflow. With the base 6 s earlier, the clock reads 6 s
    // later, which is past the 5-second retry wait.
    ASSERT_GT(GetSystemBaseTicks(), sixSeconds);
    InitSystemBaseTimeTicks(GetSystemBaseTicks() - sixSeconds);

    EventWriteString("found");
    EventWriteStringF("|%s-%d", "formatted", 7);
    EXPECT_EQ(marker.Read(), "found|formatted-7");
}

TEST(TraceMarkers, ScopedEventWritesMatchingBeginAndEndLines)
{
    CMarkerFile marker;
    marker.Create();
    tracemarkers_detail::SetMarkerPathsForTesting(marker.m_path.c_str(), nullptr);
    // A fixed process id makes the tgid field predictable. Setting zero at the end returns to the
    // real id, which a later test expects from getpid.
    ThreadOverrideCurrentProcessId(4242);

    {
        // A null format writes no line and draws no event id.
        CScopedEventDuration nothing("Skipped", "file.cpp", nullptr);
    }
    EXPECT_EQ(marker.Read(), "");
    {
        CScopedEventDuration scope("Predict", "src/host/pose.cpp", "frame %d", 42);
        // The begin line is written at construction. It carries event id 1, the fixed tgid, the
        // file and the formatted detail.
        EXPECT_EQ(marker.Read(), "[Predict] begin_ctx=1 tgid=4242 file=src/host/pose.cpp frame 42");
    }
    EXPECT_EQ(marker.Read(), "[Predict] begin_ctx=1 tgid=4242 file=src/host/pose.cpp frame 42"
                             "[Predict] end_ctx=1 tgid=4242 file=src/host/pose.cpp frame 42");
    // The null-format scope drew no id.
    EXPECT_EQ(GetNextEventId(), 2u);
    ThreadOverrideCurrentProcessId(0);
}

TEST(TraceMarkers, LongMarkersAreCutAndNullStringsWrittenEmpty)
{
    CMarkerFile marker;
    marker.Create();
    tracemarkers_detail::SetMarkerPathsForTesting(marker.m_path.c_str(), nullptr);
    const std::string big(600, 'y');

    // 600 characters are cut to 511.
    EventWriteStringF("%s", big.c_str());
    std::string written = marker.Read();
    EXPECT_EQ(written, std::string(511, 'y'));

    // Null name, file and detail are written as empty, which leaves a trailing space after file=.
    EventWriteStringEnd(nullptr, nullptr, nullptr, 9);
    const std::string expectedEnd = "[] end_ctx=9 tgid=" + std::to_string(getpid()) + " file= ";
    EXPECT_EQ(marker.Read().substr(written.size()), expectedEnd);
    written = marker.Read();

    // A header plus a long detail is also capped at 511 characters, with the header kept at the
    // front.
    EventWriteStringBegin("n", "f", big.c_str(), 3);
    const std::string line = marker.Read().substr(written.size());
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.rfind("[n] begin_ctx=3 tgid=", 0), 0u);
}

TEST(TraceMarkers, IdsAndMarkersFromManyThreadsAreNeitherSharedNorLost)
{
    CMarkerFile marker;
    marker.Create();
    tracemarkers_detail::SetMarkerPathsForTesting(marker.m_path.c_str(), nullptr);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&ids, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    ids[t].push_back(GetNextEventId());
                    EventWriteString("abc");
                }
            });
    }
    for (auto& th : threads)
        th.join();

    std::set<uint64_t> all;
    for (const auto& v : ids)
        all.insert(v.begin(), v.end());
    // 2000 ids in all, every one distinct across the four threads.
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    // No id skipped either: the ids drawn form one contiguous run.
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, uint64_t(kThreads * kPerThread));

    const std::string text = marker.Read();
    // Each marker adds exactly 3 bytes, so 6000 bytes holding only a, b and c means no marker was
    // lost.
    EXPECT_EQ(text.size(), size_t(3 * kThreads * kPerThread));
    EXPECT_EQ(text.find_first_not_of("abc"), std::string::npos);
}

// A marker written while another thread is still opening the marker file
// waits for that open instead of taking it for a failed one and being
// dropped. The marker file is a FIFO here, so the first open blocks until
// the test opens the reading end.
TEST(TraceMarkers, MarkerWrittenDuringTheFirstOpenWaitsForIt)
{
    CMarkerFile marker;
    ASSERT_EQ(mkfifo(marker.m_path.c_str(), 0600), 0);
    tracemarkers_detail::SetMarkerPathsForTesting(marker.m_path.c_str(), nullptr);

    std::thread first([] { EventWriteString("a"); }); // blocks in the open
    // The pauses let the first thread block inside the open and the second arrive while that open
    // is still pending.
    usleep(100 * 1000);
    std::thread second([] { EventWriteString("b"); });
    usleep(100 * 1000);
    // Opening the reading end unblocks the first thread's open. O_NONBLOCK keeps this open from
    // waiting for a writer.
    const int reader = open(marker.m_path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    first.join();
    second.join();
    char buffer[16] = {};
    const ssize_t n = read(reader, buffer, sizeof(buffer) - 1);
    close(reader);
    std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // Sorted because the two threads may write in either order.
    std::sort(text.begin(), text.end());
    EXPECT_EQ(text, "ab") << "a marker was dropped while the file was being opened";
}

TEST(TraceMarkers, BasenameKeepsTheLastThreeComponents)
{
    // Both slash kinds separate components, and a trailing separator ends an empty last component.
    // Paths with three or fewer components come back whole, minus a leading slash.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c/d/e", "c/d/e"},
        {"x/a/b/c", "a/b/c"},
        {"/a/b/c", "a/b/c"},
        {"b/c/d", "b/c/d"},
        {"file.cpp", "file.cpp"},
        {"C:\\src\\host\\pose\\file.cpp", "host\\pose\\file.cpp"},
        {"a/b\\c/d", "b\\c/d"},
        {"a/b/c/", "b/c/"},
        {"", ""},
    };
    for (const auto& [path, tail] : cases)
        EXPECT_STREQ(ALBasename(path), tail) << path;
    const char* path = "one/two/three/four";
    EXPECT_EQ(ALBasename(path), path + 4); // points into the argument
    // A null path gives an empty string rather than null.
    EXPECT_STREQ(ALBasename(nullptr), "");
}
