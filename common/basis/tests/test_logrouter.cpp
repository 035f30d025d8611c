#include "logrouter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// One delivered message as the callback saw it, with its text copied out of the router's buffer.
struct Received
{
    ELogLevel level;
    std::string text;
    void* context;
};

// Registers a callback as soon as it is constructed and keeps every message it receives. The
// lambda captures this, so a Recorder must not be copied or moved after construction.
struct Recorder
{
    std::vector<Received> messages;
    CLogCallback callback;

    explicit Recorder(void* context = nullptr)
    {
        EXPECT_TRUE(callback.Initialize(
            [this](ELogLevel level, const char* text, void* ctx) {
                messages.push_back({level, text, ctx});
            },
            context));
    }
};
} // namespace

TEST(LogRouter, AppendsNewlineOnlyWhenMissing)
{
    Recorder rec;
    Log("no newline %d", 7);
    Log(ELogLevel::Warning, "has newline\n");
    Log(ELogLevel::Error, "%s", "");
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_EQ(rec.messages[0].text, "no newline 7\n");
    EXPECT_EQ(rec.messages[0].level, ELogLevel::Info);
    EXPECT_EQ(rec.messages[1].text, "has newline\n");
    EXPECT_EQ(rec.messages[1].level, ELogLevel::Warning);
    EXPECT_EQ(rec.messages[2].text, "\n");
}

TEST(LogRouter, LongMessagesAreCutAndTerminated)
{
    Recorder rec;
    std::string big(10000, 'x');
    Log("%s", big.c_str());
    ASSERT_EQ(rec.messages.size(), 1u);
    // With 10000 characters, which the test takes to be over the limit, the text is cut to
    // kMaxMessageLength and a newline is added, so the size is the limit plus one.
    EXPECT_EQ(rec.messages[0].text.size(), CLog::kMaxMessageLength + 1);
    EXPECT_EQ(rec.messages[0].text.back(), '\n');
}

TEST(LogRouter, CallsEveryCallbackInOrderWithItsContext)
{
    std::vector<int> order;
    int ctxA = 1, ctxB = 2;
    CLogCallback a, b;
    ASSERT_TRUE(a.Initialize([&](ELogLevel, const char*, void* c) { order.push_back(*static_cast<int*>(c)); },
                             &ctxA));
    ASSERT_TRUE(b.Initialize([&](ELogLevel, const char*, void* c) { order.push_back(*static_cast<int*>(c)); },
                             &ctxB));
    Log("x");
    // Only 1 and 2 show up, because the Recorders from earlier tests unregistered when they were
    // destroyed.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(LogRouter, EmptyCallableIsRefusedAndDestructionUnregisters)
{
    CLog router;
    {
        CLogCallback empty(&router);
        EXPECT_FALSE(empty.Initialize(nullptr, nullptr));
    }
    int calls = 0;
    {
        CLogCallback cb(&router);
        ASSERT_TRUE(cb.Initialize([&](ELogLevel, const char*, void*) { ++calls; }, nullptr));
        router.Log(ELogLevel::Info, "one");
    }
    // cb is out of scope here, so this message reaches no callback and calls stays at 1.
    router.Log(ELogLevel::Info, "two");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(router.AddCallback(nullptr));
}

TEST(LogRouter, CallbackMayLogReentrantly)
{
    std::vector<std::string> seen;
    CLogCallback cb;
    ASSERT_TRUE(cb.Initialize(
        [&](ELogLevel, const char* text, void*)
        {
            seen.push_back(text);
            // Logs again only on the first call, so the nested message does not recurse forever;
            // the outer message must be delivered before the nested one.
            if (seen.size() == 1)
                Log("nested");
        },
        nullptr));
    Log("outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer\n", "nested\n"}));
}

TEST(LogRouter, LevelNames)
{
    EXPECT_STREQ(LogLevelName(ELogLevel::Fatal), "Fatal");
    EXPECT_STREQ(LogLevelName(ELogLevel::Detail), "Detail");
    // The value 9 is cast into the enum to get a level that has no name.
    EXPECT_STREQ(LogLevelName(static_cast<ELogLevel>(9)), "<unknown>");
}

TEST(LogRouter, CutMessageEndingInNewlineIsTerminatedThere)
{
    // The last character kept by the cut is a newline: the message ends at
    // it, and nothing of what was cut trails behind.
    Recorder rec;
    std::string text = std::string(CLog::kMaxMessageLength - 1, 'x') + "\nyz";
    Log("%s", text.c_str());
    ASSERT_EQ(rec.messages.size(), 1u);
    // The text is the limit plus 2 characters long. The cut keeps exactly kMaxMessageLength
    // characters, the last of which is the newline, so no extra newline is added.
    EXPECT_EQ(rec.messages[0].text, text.substr(0, CLog::kMaxMessageLength));
}
