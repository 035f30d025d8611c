/*
 * Tests a mutex that holds back log messages while it is locked. Nested lock scopes on one object
 * count a lock depth, and messages logged inside are cached. The whole cache is routed in order,
 * with its levels, when the outermost scope exits.
 */
#include "logcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
class CCachedThing : public CCountedMutexWithLogCache
{
public:
    void Work(int depth)
    {
        CAutoLockAndDrainLogOnExit lock(this);
        Log("depth %d", depth);
        if (depth < 3)
            Work(depth + 1);
        Log(ELogLevel::Warning, "leaving %d", depth);
        // Depth is recorded on the way out, so the innermost call records 3 first.
        lockDepths.push_back(GetLockDepth());
    }
    std::vector<int32_t> lockDepths;
};

struct Recorder
{
    std::vector<std::pair<ELogLevel, std::string>> lines;
    CLogCallback callback;
    Recorder()
    {
        EXPECT_TRUE(callback.Initialize(
            [this](ELogLevel level, const char* text, void*) { lines.emplace_back(level, text); }, nullptr));
    }
};
} // namespace

TEST(LogCache, NestedScopesDrainOnceAtTheOutermost)
{
    Recorder rec;
    CCachedThing thing;
    thing.Work(1);
    EXPECT_EQ(thing.lockDepths, (std::vector<int32_t>{3, 2, 1}));
    std::vector<std::pair<ELogLevel, std::string>> expected = {
        {ELogLevel::Info, "depth 1\n"},      {ELogLevel::Info, "depth 2\n"},
        {ELogLevel::Info, "depth 3\n"},      {ELogLevel::Warning, "leaving 3\n"},
        {ELogLevel::Warning, "leaving 2\n"}, {ELogLevel::Warning, "leaving 1\n"},
    };
    EXPECT_EQ(rec.lines, expected);
    EXPECT_EQ(thing.GetLockDepth(), 0);

    // Outside any scope a message is routed at once; it is formatted into
    // 1024 bytes first.
    thing.Log("%s", std::string(2000, 'y').c_str());
    ASSERT_EQ(rec.lines.size(), 7u);
    EXPECT_EQ(rec.lines[6].second, std::string(1023, 'y') + "\n");
}

TEST(LogCache, NothingIsRoutedInsideAScope)
{
    Recorder rec;
    CCachedThing thing;
    {
        CAutoLockAndDrainLogOnExit lock(&thing);
        // Still inside the scope, so the callback has seen nothing yet.
        thing.Log("held back");
        EXPECT_TRUE(rec.lines.empty());
    }
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0].second, "held back\n");
}
