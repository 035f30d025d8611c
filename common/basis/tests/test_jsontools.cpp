/*
 * Tests for the JSON helpers: reading from a string or a file, MergeJsonValues, and the converters
 * to bool, vr::HmdVector3_t and ESimulateRenderModel. The readers return 0 on success or empty
 * input, 1 for a missing file, and 2 for any parse, read or library failure. Failure text goes to
 * the caller's error string when one is given, and to the log otherwise. CCapturedLog checks this
 * by recording every routed line. JsonFiles gives each file test a fresh temporary directory, and
 * malformed or deeply nested input must give code 2 rather than a crash or an escaped exception.
 */
#include "jsontools.h"

#include "logrouter.h"
#include "pathtools.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Collects every routed log line while alive.
class CCapturedLog
{
public:
    // Each log line routed while this object lives is copied into a std::string, so the text
    // survives after the callback returns.
    CCapturedLog()
    {
        m_callback.Initialize([this](ELogLevel, const char* text, void*) { m_lines.emplace_back(text); },
                              nullptr);
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    // Declared before m_callback so it is destroyed after it: the callback is torn down while the
    // vector it appends to still exists.
    std::vector<std::string> m_lines;
    CLogCallback m_callback;
};

// Builds depth opening brackets and then as many closing ones. NestedArrays(3) is "[[[]]]", a
// valid document nested that deep.
std::string NestedArrays(int depth)
{
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

class JsonFiles : public testing::Test
{
protected:
    // An empty path means the temporary directory was not made, and File() would then build paths
    // at the filesystem root.
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    // m_dir is initialized from m_temp, which relies on m_temp being declared first.
    testsupport::CTempDir m_temp{"jsontools_test"};
    const std::string m_dir = m_temp.Path();
};
} // namespace

TEST(JsonRead, ParsesTextWithComments)
{
    Json::Value out;
    std::string error = "untouched";
    EXPECT_EQ(ReadJsonFromString("// settings\n{ \"a\": 1, /* b */ \"b\": [true] }", out, &error), 0);
    EXPECT_EQ(out["a"].asInt(), 1);
    EXPECT_TRUE(out["b"][0].asBool());
    EXPECT_EQ(error, "untouched");
}

TEST(JsonRead, EmptyTextLeavesTheValueAlone)
{
    Json::Value out = "keep";
    // Empty text counts as success but assigns nothing, so the previous value remains.
    EXPECT_EQ(ReadJsonFromString("", out, nullptr), 0);
    EXPECT_EQ(out.asString(), "keep");
}

TEST(JsonRead, FailureGoesToTheErrorTextOrTheLog)
{
    CCapturedLog log;
    Json::Value out;
    std::string error;
    // With an error string the message goes there and nothing is logged. With nullptr, the same
    // failure is logged once and quotes the input text.
    EXPECT_EQ(ReadJsonFromString("{ \"a\": ", out, &error), 2);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(ReadJsonFromString("{ broken", out, nullptr), 2);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("Parsing of JSON string \"{ broken\" failed: ", 0), 0u) << log.Lines()[0];
}

TEST(JsonRead, LibraryExceptionsAreCaught)
{
    // Nesting beyond the reader's depth limit makes the library throw.
    Json::Value out;
    std::string error;
    // 1100 levels exceed the reader's depth limit. The thrown exception is caught and reported
    // with a fixed message through the same two channels.
    EXPECT_EQ(ReadJsonFromString(NestedArrays(1100), out, &error), 2);
    EXPECT_EQ(error, "exception thrown in JSON library");

    CCapturedLog log;
    EXPECT_EQ(ReadJsonFromString(NestedArrays(1100), out, nullptr), 2);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("failed: exception thrown in JSON library"), std::string::npos);
}

TEST(JsonRead, HostileTextNeverCrashes)
{
    // The inputs are an embedded NUL, a byte-order mark, a lone surrogate escape, an overflowing
    // exponent, a truncated escape, trailing braces, 100000 open braces and a long run of
    // whitespace. Either result code is accepted, as long as nothing crashes and an error text
    // comes with every 2.
    const std::string inputs[] = {
        std::string("{\"a\":\0\"b\"}", 10),
        "\xEF\xBB\xBF{}",
        "{\"\\ud800\": 1}",
        "[1e999999]",
        "\"\\u",
        "{\"a\":1}}}}",
        std::string(100000, '{'),
        "{" + std::string(50000, ' ') + "}",
    };
    for (const auto& text : inputs)
    {
        Json::Value out;
        std::string error;
        const int result = ReadJsonFromString(text, out, &error);
        EXPECT_TRUE(result == 0 || result == 2) << text.substr(0, 20);
        if (result == 2)
        {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(JsonFiles, ReadFile)
{
    CCapturedLog log;
    Json::Value out = "keep";
    std::string error;
    // A missing file, or an empty path, returns 1 without logging, even when no error string is
    // given.
    EXPECT_EQ(ReadJsonFile(File("missing.json"), out, nullptr), 1);
    EXPECT_EQ(ReadJsonFile("", out, &error), 1);
    EXPECT_TRUE(log.Lines().empty()) << "a missing file is not logged";

    ASSERT_TRUE(Path_WriteStringToTextFile(File("empty.json"), ""));
    // An empty file behaves like empty text: it returns 0 and leaves the value untouched.
    EXPECT_EQ(ReadJsonFile(File("empty.json"), out, nullptr), 0);
    EXPECT_EQ(out.asString(), "keep");

    // A leading byte-order mark and CRLF line ends must be accepted.
    ASSERT_TRUE(Path_WriteStringToTextFile(File("ok.json"), "\xEF\xBB\xBF{\r\n\"x\": \"y\"\r\n}\r\n"));
    EXPECT_EQ(ReadJsonFile(File("ok.json"), out, nullptr), 0);
    EXPECT_EQ(out["x"].asString(), "y");

    ASSERT_TRUE(Path_WriteStringToTextFile(File("bad.json"), "[1, 2"));
    EXPECT_EQ(ReadJsonFile(File("bad.json"), out, &error), 2);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(ReadJsonFile(File("bad.json"), out, nullptr), 2);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("Parsing of JSON file \"" + File("bad.json") + "\" failed: ", 0), 0u);

    // Existing but unreadable is a failure, not an empty document.
    EXPECT_EQ(ReadJsonFile(m_dir, out, &error), 2);
    EXPECT_EQ(error, "the file could not be read");

    // 3000 levels in a file take the same exception path as 1100 levels in a string.
    ASSERT_TRUE(Path_WriteStringToTextFile(File("deep.json"), NestedArrays(3000)));
    EXPECT_EQ(ReadJsonFile(File("deep.json"), out, &error), 2);
    EXPECT_EQ(error, "exception thrown in JSON library");
}

TEST(JsonMerge, DeepMergeReplacesArraysAndKeepsTargetMembers)
{
    Json::Value target;
    Json::Value source;
    ASSERT_EQ(ReadJsonFromString(R"({"a": {"x": 1, "n": {"k": 1}}, "b": [1, 2, 3], "t": "only target"})",
                                 target, nullptr),
              0);
    ASSERT_EQ(ReadJsonFromString(R"({"a": {"y": 2, "n": {"j": 2}}, "b": [9], "s": {"new": true}})", source,
                                 nullptr),
              0);
    // Object members merge recursively by key, and members found only in the target survive.
    // Arrays are replaced whole rather than merged, so "b" becomes [9].
    MergeJsonValues(target, source);

    Json::Value expected;
    ASSERT_EQ(ReadJsonFromString(R"({"a": {"x": 1, "y": 2, "n": {"k": 1, "j": 2}}, "b": [9],
                                     "t": "only target", "s": {"new": true}})",
                                 expected, nullptr),
              0);
    EXPECT_EQ(target, expected) << target.toStyledString();
}

TEST(JsonMerge, MismatchedKindsAreReplaced)
{
    Json::Value target;
    ASSERT_EQ(ReadJsonFromString(R"({"a": {"x": 1}, "b": 5})", target, nullptr), 0);
    Json::Value source;
    ASSERT_EQ(ReadJsonFromString(R"({"a": 7, "b": {"y": 1}})", source, nullptr), 0);
    // Where target and source kinds differ, the source value replaces the target's.
    MergeJsonValues(target, source);
    EXPECT_EQ(target, source);

    // Whole values of other kinds neither crash nor throw.
    Json::Value array(Json::arrayValue);
    array.append(1);
    // An array or null target takes the whole object source. A non-object source such as 3 leaves
    // the target unchanged.
    MergeJsonValues(array, source);
    EXPECT_EQ(array, source);
    Json::Value before = target;
    MergeJsonValues(target, Json::Value(3));
    EXPECT_EQ(target, before);
    Json::Value null;
    MergeJsonValues(null, source);
    EXPECT_EQ(null, source);
}

TEST(JsonConvert, BoolOrDefault)
{
    // Booleans pass through. A string is true only when it is exactly "true", and any other text
    // is false even with a true default. Numbers, null and objects yield the default.
    EXPECT_TRUE(JsonValueToBoolOrDefault(Json::Value(true), false));
    EXPECT_FALSE(JsonValueToBoolOrDefault(Json::Value(false), true));
    EXPECT_TRUE(JsonValueToBoolOrDefault(Json::Value("true"), false));
    EXPECT_FALSE(JsonValueToBoolOrDefault(Json::Value("True"), true));
    EXPECT_FALSE(JsonValueToBoolOrDefault(Json::Value("yes"), true));
    EXPECT_TRUE(JsonValueToBoolOrDefault(Json::Value(0), true));
    EXPECT_FALSE(JsonValueToBoolOrDefault(Json::Value(1), false));
    EXPECT_TRUE(JsonValueToBoolOrDefault(Json::Value(), true));
    EXPECT_TRUE(JsonValueToBoolOrDefault(Json::Value(Json::objectValue), true));
}

TEST(JsonConvert, Vector3)
{
    struct Case
    {
        const char* json;
        bool ok;
        float x, y, z;
        const char* error;
    };
    // Elements may be numbers or numeric strings, including leading spaces and exponents. On
    // failure, out is zeroed and filled only up to the failing element, although it started as 9s:
    // [1, true, 3] leaves (1, 0, 0), and a wrong count or kind leaves (0, 0, 0). "1e999" does not
    // fit a float and is rejected.
    const Case cases[] = {
        {R"([1, -2.5, 3])", true, 1.0f, -2.5f, 3.0f, ""},
        {R"(["1.5", " 2", "3e2"])", true, 1.5f, 2.0f, 300.0f, ""},
        {R"([1, 2])", false, 0, 0, 0, "the array does not have 3 elements"},
        {R"([1, 2, 3, 4])", false, 0, 0, 0, "the array does not have 3 elements"},
        {R"({"x": 1})", false, 0, 0, 0, "the value is not an array"},
        {R"("1,2,3")", false, 0, 0, 0, "the value is not an array"},
        {R"([1, true, 3])", false, 1, 0, 0, "a value in the array could not be converted to a number"},
        {R"([1, 2, null])", false, 1, 2, 0, "a value in the array could not be converted to a number"},
        {R"([1, 2, [3]])", false, 1, 2, 0, "a value in the array could not be converted to a number"},
        {R"([1, "abc", 3])", false, 1, 0, 0, "a value in the array could not be converted to a number"},
        {R"(["1e999", 2, 3])", false, 0, 0, 0, "a value in the array could not be converted to a number"},
    };
    for (const auto& c : cases)
    {
        Json::Value value;
        ASSERT_EQ(ReadJsonFromString(c.json, value, nullptr), 0) << c.json;
        vr::HmdVector3_t out{{9.0f, 9.0f, 9.0f}};
        std::string error;
        EXPECT_EQ(JsonValueToHMDVector3(value, out, &error), c.ok) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
        EXPECT_FLOAT_EQ(out.v[0], c.x) << c.json;
        EXPECT_FLOAT_EQ(out.v[1], c.y) << c.json;
        EXPECT_FLOAT_EQ(out.v[2], c.z) << c.json;
        // The call without an error string must return the same result.
        EXPECT_EQ(JsonValueToHMDVector3(value, out, nullptr), c.ok) << c.json;
    }
}

TEST(JsonConvert, SimulateRenderModel)
{
    struct Case
    {
        const char* json;
        ESimulateRenderModel expected;
    };
    // Strings match without regard to case. "true" and "name_only" give NameOnly, "full" gives
    // Full, and any other string, even empty or "fullest", gives None. The boolean false gives
    // None, and every other non-string, including 0, arrays and objects, gives NameOnly.
    const Case cases[] = {
        {"null", ESimulateRenderModel::NameOnly},
        {"[]", ESimulateRenderModel::NameOnly},
        {"{}", ESimulateRenderModel::NameOnly},
        {"true", ESimulateRenderModel::NameOnly},
        {"false", ESimulateRenderModel::None},
        {"\"TRUE\"", ESimulateRenderModel::NameOnly},
        {"\"Name_Only\"", ESimulateRenderModel::NameOnly},
        {"\"full\"", ESimulateRenderModel::Full},
        {"\"FULL\"", ESimulateRenderModel::Full},
        {"\"fullest\"", ESimulateRenderModel::None},
        {"\"false\"", ESimulateRenderModel::None},
        {"\"none\"", ESimulateRenderModel::None},
        {"\"\"", ESimulateRenderModel::None},
        {"0", ESimulateRenderModel::NameOnly},
        {"2.5", ESimulateRenderModel::NameOnly},
        {"[0]", ESimulateRenderModel::NameOnly},
        {"{\"a\": 1}", ESimulateRenderModel::NameOnly},
    };
    for (const auto& c : cases)
    {
        Json::Value value;
        ASSERT_EQ(ReadJsonFromString(c.json, value, nullptr), 0) << c.json;
        EXPECT_EQ(JsonValueToESimulateRenderModel(value), c.expected) << c.json;
    }
}
