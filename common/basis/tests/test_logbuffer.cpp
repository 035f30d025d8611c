/*
 * Tests the ring that keeps routed log messages. A ring attached to a router stores each message
 * with its level and timestamp and counts its size as text length plus one. It discards the oldest
 * messages while the excess over the limit covers them, and dumps the newest messages that fit
 * into a caller's buffer.
 */
#include "logbuffer.h"
#include "vrassert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// A message whose buffered size (length + 1, the routed newline included) is `size`.
void LogSized(CLog& router, size_t size, char fill)
{
    // The router appends a newline, so size 40 gives 38 fill characters, 39 stored characters and
    // a buffered size of 40.
    std::string text(size - 2, fill);
    router.Log(ELogLevel::Info, "%s", text.c_str());
}

// First character of each kept message, oldest first: "bc" means the 'b' and 'c' messages remain.
std::string Fills(CLogBuffer& ring)
{
    std::string fills;
    for (const auto& message : ring.CopyLogBuffer())
        fills += message.m_sText[0];
    return fills;
}
} // namespace

TEST(LogBuffer, KeepsRoutedMessagesWithLevelAndTime)
{
    CLogBuffer* ring = CLogBuffer::GetInstance();
    EXPECT_EQ(ring, CLogBuffer::GetInstance());
    Log(ELogLevel::Warning, "first %d", 1);
    Log(ELogLevel::Detail, "too detailed"); // above the default maximum
    Log("second\n");
    auto messages = ring->CopyLogBuffer();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].m_sText, "first 1\n");
    EXPECT_EQ(messages[0].m_eLevel, ELogLevel::Warning);
    EXPECT_EQ(messages[1].m_sText, "second\n");
    EXPECT_LE(messages[0].m_unTimestampMs, messages[1].m_unTimestampMs);
    // "first 1\n" counts 9 and "second\n" 8; a message already ending in a newline gets no second
    // one.
    EXPECT_EQ(ring->GetBufferedSize(), 9u + 8u); // length + 1 each

    ring->SetMaxLogLevel(ELogLevel::Detail);
    Log(ELogLevel::Detail, "now kept");
    EXPECT_EQ(ring->CopyLogBuffer().size(), 3u);
}

TEST(LogBuffer, DiscardsOldestOnlyWhileTheExcessCoversThem)
{
    struct
    {
        std::vector<size_t> sizes;
        std::string kept;
        size_t buffered;
    } cases[] = {
        {{60, 30, 40}, "abc", 130}, {{60, 30, 40, 10}, "abcd", 140},
        {{10, 10, 95}, "bc", 105},  {{50, 50, 50}, "bc", 100},
        {{150}, "a", 150}, // one message larger than the limit stays
        {{150, 10}, "ab", 160},
    };
    // With a limit of 100, {10, 10, 95} totals 115. The excess 15 covers the oldest 10, leaving
    // 105, whose excess 5 no longer covers the next 10, so "bc" stays over the limit. {150, 10}
    // keeps both, since its excess 60 is below the oldest 150.
    for (const auto& c : cases)
    {
        CLog router;
        CLogBuffer ring(&router);
        ring.SetBufferLimit(100);
        char fill = 'a';
        for (size_t size : c.sizes)
            LogSized(router, size, fill++);
        EXPECT_EQ(Fills(ring), c.kept) << c.kept;
        EXPECT_EQ(ring.GetBufferedSize(), c.buffered) << c.kept;
    }

    // Lowering the limit discards at once.
    CLog router;
    CLogBuffer ring(&router);
    for (char fill : {'a', 'b', 'c'})
        LogSized(router, 40, fill);
    // 120 buffered against 50: dropping 'a' leaves 80, whose excess 30 is below the next 40, so
    // "bc" remains.
    ring.SetBufferLimit(50);
    EXPECT_EQ(Fills(ring), "bc");
}

TEST(LogBuffer, ZeroLimitIsReportedOnceAndKeepsNothing)
{
    // The ring under test sits on the process-wide router, where its own
    // assertion report comes back to it.
    CLogBuffer* ring = CLogBuffer::GetInstance();
    std::vector<std::string> seen;
    CLogCallback observer;
    ASSERT_TRUE(
        observer.Initialize([&](ELogLevel, const char* text, void*) { seen.push_back(text); }, nullptr));

    Log("before");
    // The zero limit is reported through the same router only once despite the two later messages,
    // and nothing is kept while it lasts.
    ring->SetBufferLimit(0);
    Log("one");
    Log("two");
    EXPECT_TRUE(ring->CopyLogBuffer().empty());
    EXPECT_EQ(ring->GetBufferedSize(), 0u);
    int reports = 0;
    for (const auto& text : seen)
        reports += text.find("ASSERT: \"m_nMaxLogBufferingSize > 0\"") != std::string::npos;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(seen.size(), 4u); // before, the report, one, two

    ring->SetBufferLimit(1000);
    Log("kept again");
    ASSERT_EQ(ring->CopyLogBuffer().size(), 1u);
}

TEST(LogBuffer, DumpsTheNewestMessagesThatFit)
{
    CLog router;
    CLogBuffer ring(&router);
    char empty[8] = "x";
    EXPECT_EQ(ring.DumpLogBufferToBuffer(empty, sizeof(empty)), 0u);
    for (auto [length, fill] : {std::pair{10, 'a'}, {20, 'b'}, {30, 'c'}})
        LogSized(router, length + 1, fill);

    struct
    {
        size_t size;
        std::string expected;
    } cases[] = {
        {52, std::string(19, 'b') + "\n" + std::string(29, 'c') + "\n"},
        {51, std::string(29, 'c') + "\n"},
        {62, std::string(9, 'a') + "\n" + std::string(19, 'b') + "\n" + std::string(29, 'c') + "\n"},
        {31, ""},
        {1, ""},
        {0, ""},
    };
    // Stored lengths are 10, 20 and 30. The cases show a run of newest messages is written only
    // when the size is at least its length plus 2. So 52 holds b and c (50 + 2), 51 holds c alone,
    // 62 holds all three, and 31 is too small even for c.
    for (const auto& c : cases)
    {
        // The 16 spare '#' bytes catch any write past the given size.
        std::vector<char> buffer(c.size + 16, '#');
        size_t written = ring.DumpLogBufferToBuffer(buffer.data(), c.size);
        EXPECT_EQ(written, c.expected.size()) << c.size;
        if (!c.expected.empty())
        {
            EXPECT_STREQ(buffer.data(), c.expected.c_str()) << c.size;
        }
        // Nothing beyond the given size is touched.
        for (size_t i = c.size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << c.size;
    }
    EXPECT_EQ(ring.DumpLogBufferToBuffer(nullptr, 100), 0u);
}
