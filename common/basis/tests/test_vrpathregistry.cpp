/*
 * Exercises the VR path registry class end to end: finding the registry file from HOME,
 * XDG_CONFIG_HOME and VR_PATHREG_OVERRIDE, saving it in a fixed JSON layout and loading it back,
 * reporting unreadable, malformed or mistyped input, resolving paths from the environment,
 * arguments and the file, editing path histories and driver lists, and the repair entry point
 * Ambrix_EnsurePathRegistryIntact. The PathRegistry fixture points HOME at a fresh temporary
 * directory and clears the variables that steer lookup, so results depend only on what each test
 * sets or writes. CTestRegistry exposes the protected path vectors, so tests can seed state before
 * a save and inspect the raw lists after a load. Messages are checked by capturing stderr, stdout
 * or routed log lines.
 */
#include "vrpathregistry.h"

#include "logrouter.h"
#include "pathtools.h"

#include "tempfiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace
{
// Every test runs in its own process with a private HOME and no registry
// overrides, so the user's real registry is never read or written.
class PathRegistry : public testing::Test
{
protected:
    // Clears every variable that steers registry lookup, process identity or the child-of-hub
    // check before pointing HOME at the new directory. A value inherited from the outer
    // environment would otherwise redirect the file or change the expected messages. m_registry is
    // the default location derived from HOME when XDG_CONFIG_HOME is unset, as FileLocation
    // confirms.
    void SetUp() override
    {
        // An empty m_dir would make m_home plain "/home", putting the test's HOME at a real system
        // directory.
        ASSERT_FALSE(m_dir.empty());
        m_home = m_dir + "/home";
        ASSERT_TRUE(BCreateDirectory(m_home.c_str()));
        for (const char* name : {"VR_PATHREG_OVERRIDE", "VR_OVERRIDE", "VR_CONFIG_PATH", "VR_LOG_PATH",
                                 "XDG_CONFIG_HOME", "DIVIDIV_APPKEY", "QuarnAppId", "QuarnGameId"})
            unsetenv(name);
        setenv("HOME", m_home.c_str(), 1);
        m_registry = m_home + "/.config/ambrix/ambrixpaths.vrpath";
    }

    // Writes exact bytes, invalid JSON included, at the default registry location, creating
    // .config/ambrix first, so tests can feed text the registry class would never save itself. A
    // fatal assertion here only returns from this helper, not from the calling test.
    void WriteRegistry(const std::string& text)
    {
        ASSERT_TRUE(BCreateDirectoryRecursive(Path_StripFilename(m_registry).c_str()));
        ASSERT_TRUE(Path_WriteStringToTextFile(m_registry, text));
    }

    // Files in the registry's directory other than the registry itself.
    std::vector<std::string> StrayFiles() const
    {
        std::vector<std::string> stray;
        // Tests call this after a save to show that no temporary file was left next to the
        // registry. The match is by full path string, so m_registry must be spelled as the
        // iterator returns it. directory_iterator throws if the directory does not exist, so call
        // it only once something has been saved there.
        for (const auto& entry : std::filesystem::directory_iterator(Path_StripFilename(m_registry)))
        {
            if (entry.path().string() != m_registry)
                stray.push_back(entry.path().string());
        }
        return stray;
    }

    // m_temp must stay declared before m_dir: members initialize in declaration order, and m_dir
    // copies the temporary directory's path.
    testsupport::CTempDir m_temp{"vrpathregistry_test"};
    const std::string m_dir = m_temp.Path();
    std::string m_home;
    std::string m_registry;
};

// Collects every routed log line while alive.
class CapturedLog
{
public:
    CapturedLog()
    {
        // The level and user-data arguments are ignored, so Text() holds every level's messages
        // concatenated in arrival order.
        m_callback.Initialize([this](ELogLevel, const char* text, void*) { m_text += text; }, nullptr);
    }
    const std::string& Text() const { return m_text; }

private:
    // Declared before m_callback so the string is built before, and destroyed after, the callback
    // that appends to it.
    std::string m_text;
    CLogCallback m_callback;
};

// Its accessors hand out references to the protected path vectors, letting tests seed lists
// directly, bypassing the Set* methods' trailing-slash trimming and reordering, and read the raw
// results of a load.
class CTestRegistry : public CREVaraZizistry
{
public:
    std::vector<std::string>& Runtime() { return m_vecRuntimePath; }
    std::vector<std::string>& Config() { return m_vecConfigPath; }
    std::vector<std::string>& Logs() { return m_vecLogPath; }
    std::vector<std::string>& Drivers() { return m_vecExternalDrivers; }
};
} // namespace

// Checks the filename precedence: VR_PATHREG_OVERRIDE first, then XDG_CONFIG_HOME, then
// HOME/.config, with an empty result when none gives a location.
TEST_F(PathRegistry, FileLocation)
{
    EXPECT_EQ(CREVaraZizistry_Public::GetAmbrixConfigPath(), m_home + "/.config/ambrix");
    EXPECT_EQ(CREVaraZizistry_Public::GetREVaraZizistryFilename(), m_registry);

    // An empty XDG_CONFIG_HOME counts as unset, so the HOME-based name is still used.
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(CREVaraZizistry_Public::GetREVaraZizistryFilename(), m_registry);

    // A set XDG_CONFIG_HOME has its backslashes turned into slashes and its trailing slash dropped
    // before "ambrix" is appended: "/xdg\\conf/" gives "/xdg/conf/ambrix".
    setenv("XDG_CONFIG_HOME", "/xdg\\conf/", 1);
    EXPECT_EQ(CREVaraZizistry_Public::GetAmbrixConfigPath(), "/xdg/conf/ambrix");
    EXPECT_EQ(CREVaraZizistry_Public::GetREVaraZizistryFilename(), "/xdg/conf/ambrix/ambrixpaths.vrpath");

    // The override is returned verbatim, backslash included, and wins over XDG_CONFIG_HOME.
    setenv("VR_PATHREG_OVERRIDE", "/some\\where/reg.json", 1);
    EXPECT_EQ(CREVaraZizistry_Public::GetREVaraZizistryFilename(), "/some\\where/reg.json");

    unsetenv("VR_PATHREG_OVERRIDE");
    unsetenv("XDG_CONFIG_HOME");
    // An empty HOME gives the same empty result as an unset one, not a path rooted at "/.config".
    setenv("HOME", "", 1);
    EXPECT_EQ(CREVaraZizistry_Public::GetAmbrixConfigPath(), "");
    unsetenv("HOME");
    EXPECT_EQ(CREVaraZizistry_Public::GetAmbrixConfigPath(), "");
    EXPECT_EQ(CREVaraZizistry_Public::GetREVaraZizistryFilename(), "");
}

// With no location at all, load, save and serialization all fail. GetPaths still succeeds once the
// environment supplies every requested path, so the registry is only consulted for paths the
// environment leaves unset.
TEST_F(PathRegistry, NoLocationAtAll)
{
    unsetenv("HOME");
    CREVaraZizistry_Public registry;
    std::string error;
    EXPECT_FALSE(registry.BLoadFromFile(&error));
    EXPECT_EQ(error, "Unable to determine VR Path Registry filename");
    EXPECT_FALSE(registry.BSaveToFile());
    std::string text;
    // ToJsonString fails here too, so serialization depends on locating the file and not only on
    // the in-memory lists.
    EXPECT_FALSE(registry.ToJsonString(text));

    std::string runtime, config, log;
    testing::internal::CaptureStderr();
    // Runtime, config and log are all requested with no environment values, so the registry is
    // needed, the location error is printed on stderr and the call fails.
    EXPECT_FALSE(CREVaraZizistry_Public::GetPaths(&runtime, &config, &log, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to determine VR Path Registry filename\n");

    setenv("VR_OVERRIDE", "/env/rt", 1);
    setenv("VR_CONFIG_PATH", "/env/cfg", 1);
    setenv("VR_LOG_PATH", "/env/log", 1);
    testing::internal::CaptureStderr();
    // With all three variables set, no stderr line appears, showing that no registry lookup was
    // attempted.
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(&runtime, &config, &log, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(runtime, "/env/rt");
    EXPECT_EQ(config, "/env/cfg");
    EXPECT_EQ(log, "/env/log");
}

// Pins the saved layout: keys in alphabetical order, tab indentation, each array opened on its own
// line, an empty driver list written as null, jsonid and version added, and embedded quotes
// escaped. ToJsonString yields the same bytes as the file, which has no trailing newline.
TEST_F(PathRegistry, SaveWritesTheExactFormatAndLoadsBack)
{
    CTestRegistry saved;
    saved.Runtime() = {"/opt/rt", "/old/rt"};
    saved.Config() = {"/home/u/cfg"};
    saved.Logs() = {"/home/u/logs with \"quotes\""};
    ASSERT_TRUE(saved.BSaveToFile());

    EXPECT_EQ(Path_ReadTextFile(m_registry), "{\n"
                                             "\t\"config\" : \n"
                                             "\t[\n"
                                             "\t\t\"/home/u/cfg\"\n"
                                             "\t],\n"
                                             "\t\"external_drivers\" : null,\n"
                                             "\t\"jsonid\" : \"vrroster\",\n"
                                             "\t\"log\" : \n"
                                             "\t[\n"
                                             "\t\t\"/home/u/logs with \\\"quotes\\\"\"\n"
                                             "\t],\n"
                                             "\t\"runtime\" : \n"
                                             "\t[\n"
                                             "\t\t\"/opt/rt\",\n"
                                             "\t\t\"/old/rt\"\n"
                                             "\t],\n"
                                             "\t\"version\" : 1\n"
                                             "}");
    std::string raw;
    EXPECT_TRUE(saved.ToJsonString(raw));
    EXPECT_EQ(raw, Path_ReadTextFile(m_registry));
    // No temporary file remains beside the registry after a successful save.
    EXPECT_TRUE(StrayFiles().empty());

    // A null external driver list loads silently as an empty list.
    CTestRegistry loaded;
    // The seeded value survives the load, as the check below shows, so a null external_drivers
    // node does not overwrite the in-memory list.
    loaded.Drivers() = {"stale"};
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loaded.BLoadFromFile(&error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded.Runtime(), saved.Runtime());
    EXPECT_EQ(loaded.Config(), saved.Config());
    EXPECT_EQ(loaded.Logs(), saved.Logs());
    EXPECT_EQ(loaded.Drivers(), std::vector<std::string>{"stale"});
    // GetRuntimePath and GetConfigPath return the first element of their list; the second runtime
    // entry is history.
    EXPECT_EQ(loaded.GetRuntimePath(), "/opt/rt");
    EXPECT_EQ(loaded.GetConfigPath(), "/home/u/cfg");

    loaded.Drivers() = {"/drv/a", "/drv/b"};
    ASSERT_TRUE(loaded.BSaveToFile());
    CTestRegistry again;
    // A null error pointer is accepted on success.
    ASSERT_TRUE(again.BLoadFromFile(nullptr));
    EXPECT_EQ(again.Drivers(), loaded.Drivers());
}

// The save writes a separate file and moves it onto the registry name: a hard link made beforehand
// still shows the old text, the new file carries over the old file's permission bits, and nothing
// is left behind in the directory.
TEST_F(PathRegistry, SaveReplacesTheFileInOneStep)
{
    WriteRegistry("{\"runtime\": [\"/old\"]}");
    // A distinctive mode lets the stat check below tell carried-over permissions from those of a
    // freshly created file.
    ASSERT_EQ(chmod(m_registry.c_str(), 0640), 0);
    // A second name for the old file keeps the old text only when the save
    // replaced the file instead of rewriting it in place.
    const std::string oldName = m_dir + "/old-registry";
    ASSERT_EQ(link(m_registry.c_str(), oldName.c_str()), 0);

    CTestRegistry registry;
    registry.Runtime() = {"/new"};
    ASSERT_TRUE(registry.BSaveToFile());
    EXPECT_EQ(Path_ReadTextFile(oldName), "{\"runtime\": [\"/old\"]}");
    EXPECT_THAT(Path_ReadTextFile(m_registry), HasSubstr("\"/new\""));
    struct stat st = {};
    ASSERT_EQ(stat(m_registry.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(StrayFiles().empty());
}

// When the override names a symbolic link, the save writes through to the link's target; lstat
// confirms the link itself was not replaced by a regular file.
TEST_F(PathRegistry, SaveThroughALinkKeepsTheLink)
{
    const std::string real = m_dir + "/real.vrpath";
    ASSERT_TRUE(Path_WriteStringToTextFile(real, "{}"));
    const std::string linkName = m_dir + "/link.vrpath";
    ASSERT_EQ(symlink(real.c_str(), linkName.c_str()), 0);
    setenv("VR_PATHREG_OVERRIDE", linkName.c_str(), 1);

    CTestRegistry registry;
    registry.Logs() = {"/logs"};
    ASSERT_TRUE(registry.BSaveToFile());
    struct stat st = {};
    ASSERT_EQ(lstat(linkName.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_THAT(Path_ReadTextFile(real), HasSubstr("\"/logs\""));
}

TEST_F(PathRegistry, SaveFailuresAreReportedAndLeaveNothingBehind)
{
    // A file where the directory should be.
    ASSERT_TRUE(BCreateDirectory((m_home + "/.config").c_str()));
    ASSERT_TRUE(Path_WriteStringToTextFile(m_home + "/.config/ambrix", "in the way"));
    CTestRegistry registry;
    testing::internal::CaptureStderr();
    // The failure is reported on stderr with the directory that could not be made, and the save
    // returns false.
    EXPECT_FALSE(registry.BSaveToFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to create path registry directory " + m_home + "/.config/ambrix\n");

    // A directory where the file should be: the rename fails, the temporary goes.
    ASSERT_TRUE(Path_UnlinkFile(m_home + "/.config/ambrix"));
    // Creating the full registry name as a directory makes the final move onto that name fail
    // after the temporary file was written.
    ASSERT_TRUE(BCreateDirectoryRecursive(m_registry.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registry.BSaveToFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to write VR path registry to " + m_registry + "\n");
    // The directory in the way is left as it was, and StrayFiles shows the temporary file was
    // removed.
    EXPECT_TRUE(Path_IsDirectory(m_registry));
    EXPECT_TRUE(StrayFiles().empty());
}

// A relative override is resolved against the working directory for both save and load, which is
// why the test first changes into m_dir.
TEST_F(PathRegistry, SaveWithABareOverrideNameUsesTheWorkingDirectory)
{
    ASSERT_TRUE(Path_SetWorkingDirectory(m_dir));
    setenv("VR_PATHREG_OVERRIDE", "bare.vrpath", 1);
    CTestRegistry registry;
    registry.Config() = {"/c"};
    ASSERT_TRUE(registry.BSaveToFile());
    EXPECT_THAT(Path_ReadTextFile(m_dir + "/bare.vrpath"), HasSubstr("\"/c\""));
    CTestRegistry loaded;
    ASSERT_TRUE(loaded.BLoadFromFile(nullptr));
    EXPECT_EQ(loaded.GetConfigPath(), "/c");
}

TEST_F(PathRegistry, UnreadableOrMalformedFilesFailTheLoad)
{
    // 3000 balanced nested arrays are valid JSON but deep enough that the JSON library throws; the
    // load turns that into a parse error instead of letting the exception escape.
    std::string deep(3000, '[');
    deep += std::string(3000, ']');
    struct Case
    {
        std::string text;
        std::string errorStart;
    };
    // Only the start of each message is compared, since parser detail text may follow the colon.
    // An empty file is reported as unreadable, not unparsable; arrays and strings parse but are
    // rejected as non-objects; the last case is 4 << 20, that is 4194304, opening braces.
    const Case cases[] = {
        {"", "Unable to read VR Path Registry from " + m_registry},
        {"not json at all", "Unable to parse " + m_registry + ": "},
        {"{\"runtime\": [\"/a\"", "Unable to parse " + m_registry + ": "},
        {"[\"/a\", \"/b\"]", "Unable to parse " + m_registry + ": the registry is not a JSON object"},
        {"\"/just/a/string\"", "Unable to parse " + m_registry + ": the registry is not a JSON object"},
        {"{\"runtime\": " + deep + "}",
         "Unable to parse " + m_registry + ": exception thrown in JSON library"},
        {std::string(4 << 20, '{'), "Unable to parse " + m_registry + ": "},
    };
    for (const auto& c : cases)
    {
        WriteRegistry(c.text);
        CTestRegistry registry;
        // The seeded runtime entry shows that a failed load leaves the in-memory lists unchanged.
        registry.Runtime() = {"/kept"};
        std::string error;
        EXPECT_FALSE(registry.BLoadFromFile(&error)) << c.text.substr(0, 40);
        // rfind(prefix, 0) returns 0 only when error begins with the prefix, so this is a
        // starts-with test.
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_EQ(registry.GetRuntimePath(), "/kept");
        // A second load with a null error pointer fails the same way.
        EXPECT_FALSE(registry.BLoadFromFile(nullptr));
    }

    // A missing file and a directory named by the override both give the read error rather than a
    // parse error.
    setenv("VR_PATHREG_OVERRIDE", (m_dir + "/missing.vrpath").c_str(), 1);
    CTestRegistry registry;
    std::string error;
    EXPECT_FALSE(registry.BLoadFromFile(&error));
    EXPECT_EQ(error, "Unable to read VR Path Registry from " + m_dir + "/missing.vrpath");
    setenv("VR_PATHREG_OVERRIDE", m_dir.c_str(), 1);
    EXPECT_FALSE(registry.BLoadFromFile(&error));
    EXPECT_EQ(error, "Unable to read VR Path Registry from " + m_dir);
}

// Mistyped nodes are skipped: null or object nodes for runtime and config leave those lists as
// they were and print a line each, while the string external_drivers node is kept silently and the
// unknown key is ignored. Inside the log array numbers and booleans become their text and null an
// empty string; only the object and array elements, at zero-based indices 4 and 5, are dropped
// with a message.
TEST_F(PathRegistry, WrongTypesAreSkippedWithAMessage)
{
    WriteRegistry(R"({
        "runtime": null,
        "config": {"path": "/c"},
        "log": ["/l", 7, true, null, {"x": 1}, ["/nested"], "/l2"],
        "external_drivers": "not an array",
        "unknown": [1, 2, 3]
    })");
    CTestRegistry registry;
    registry.Runtime() = {"/kept-runtime"};
    registry.Config() = {"/kept-config"};
    registry.Drivers() = {"/kept-driver"};
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.BLoadFromFile(&error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VR Path Registry node runtime is not an array\n"
              "VR Path Registry node config is not an array\n"
              "VR Path Registry node log element 4 is not a string\n"
              "VR Path Registry node log element 5 is not a string\n");
    EXPECT_EQ(registry.Runtime(), std::vector<std::string>{"/kept-runtime"});
    EXPECT_EQ(registry.Config(), std::vector<std::string>{"/kept-config"});
    EXPECT_EQ(registry.Logs(), (std::vector<std::string>{"/l", "7", "true", "", "/l2"}));
    EXPECT_EQ(registry.Drivers(), std::vector<std::string>{"/kept-driver"});
}

// 50000 runtime entries and a 1 << 20, that is 1048576-character, log path load intact.
TEST_F(PathRegistry, LargeRegistryLoads)
{
    std::string text = "{\"runtime\": [";
    for (int i = 0; i < 50000; ++i)
        text += (i ? ",\"/rt/" : "\"/rt/") + std::to_string(i) + "\"";
    text += "], \"log\": [\"" + std::string(1 << 20, 'x') + "\"]}";
    WriteRegistry(text);
    CTestRegistry registry;
    std::string error;
    ASSERT_TRUE(registry.BLoadFromFile(&error)) << error;
    EXPECT_EQ(registry.Runtime().size(), 50000u);
    EXPECT_EQ(registry.GetRuntimePath(), "/rt/0");
    EXPECT_EQ(registry.GetLogPath().size(), 1u << 20);
    // Setting the last entry with a trailing slash trims the slash, moves it to the front and
    // removes its old copy, so 50000 entries remain and 49999 of them are history.
    registry.SetRuntimePath("/rt/49999/");
    EXPECT_EQ(registry.GetRuntimePath(), "/rt/49999");
    EXPECT_EQ(registry.GetRuntimeHistoryCount(), 49999u);
}

// Each path is resolved independently: a non-empty environment variable first, then a non-null
// override argument, then the registry; a null output pointer means that path is not wanted.
TEST_F(PathRegistry, GetPathsPrefersEnvironmentThenOverridesThenRegistry)
{
    WriteRegistry(R"({"runtime": ["/reg/rt"], "config": ["/reg/cfg"], "log": ["/reg/log"],
                      "external_drivers": ["/drv"]})");
    std::string runtime, config, log;
    std::vector<std::string> drivers;
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(&runtime, &config, &log, nullptr, nullptr, &drivers));
    EXPECT_EQ(runtime, "/reg/rt");
    EXPECT_EQ(config, "/reg/cfg");
    EXPECT_EQ(log, "/reg/log");
    EXPECT_EQ(drivers, std::vector<std::string>{"/drv"});

    // A non-null override argument wins over the registry even when empty: config comes back as ""
    // instead of "/reg/cfg".
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(nullptr, &config, &log, "", "/arg/log", nullptr));
    EXPECT_EQ(config, "");
    EXPECT_EQ(log, "/arg/log");

    // Environment values are returned as given, backslash and trailing slash included, and beat
    // the "/arg/cfg" argument; the empty VR_LOG_PATH counts as unset, so the registry's log path
    // is used.
    setenv("VR_CONFIG_PATH", "/env/cfg\\x/", 1);
    setenv("VR_LOG_PATH", "", 1);
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(&runtime, &config, &log, "/arg/cfg", nullptr, nullptr));
    EXPECT_EQ(runtime, "/reg/rt");
    EXPECT_EQ(config, "/env/cfg\\x/");
    EXPECT_EQ(log, "/reg/log");
}

// With no registry file, requests the environment can satisfy, including requesting nothing,
// succeed without output.
TEST_F(PathRegistry, GetPathsWithoutARegistry)
{
    std::string runtime = "x", config = "x", log = "x";
    std::vector<std::string> drivers = {"x"};

    setenv("VR_LOG_PATH", "/env/log", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(nullptr, nullptr, &log, nullptr, nullptr, nullptr));
    EXPECT_TRUE(CREVaraZizistry_Public::GetPaths(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log, "/env/log");

    // An override argument is not the environment.
    setenv("VR_OVERRIDE", "/env/rt", 1);
    testing::internal::CaptureStderr();
    // Requesting drivers and passing config by argument makes GetPaths read the missing file and
    // fail, yet runtime and config are still filled and the driver list is cleared.
    EXPECT_FALSE(CREVaraZizistry_Public::GetPaths(&runtime, &config, nullptr, "/arg/cfg", nullptr, &drivers));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to read VR Path Registry from " + m_registry + "\n");
    EXPECT_EQ(runtime, "/env/rt");
    EXPECT_EQ(config, "/arg/cfg");
    EXPECT_TRUE(drivers.empty());
}

// InitQuarnAppId returns a non-zero id that GetQuarnAppId then reports and that is exported as
// decimal text in both QuarnAppId and QuarnGameId.
TEST_F(PathRegistry, ProcessIdentity)
{
    const uint32_t id = CREVaraZizistry_Public::InitQuarnAppId();
    EXPECT_EQ(id, CREVaraZizistry_Public::GetQuarnAppId());
    EXPECT_NE(id, 0u);
    ASSERT_NE(getenv("QuarnAppId"), nullptr);
    EXPECT_EQ(std::string(getenv("QuarnAppId")), std::to_string(id));
    ASSERT_NE(getenv("QuarnGameId"), nullptr);
    EXPECT_EQ(std::string(getenv("QuarnGameId")), std::to_string(id));

    EXPECT_FALSE(CREVaraZizistry_Public::IsDividIVMain());
    EXPECT_FALSE(CREVaraZizistry_Public::IsChildOfVRHub());
    setenv("DIVIDIV_APPKEY", "ambrix.component.vrhub", 1);
    // DIVIDIV_APPKEY must match the whole key: one extra character at the end makes the check
    // false.
    EXPECT_TRUE(CREVaraZizistry_Public::IsChildOfVRHub());
    setenv("DIVIDIV_APPKEY", "ambrix.component.vrhub2", 1);
    EXPECT_FALSE(CREVaraZizistry_Public::IsChildOfVRHub());
}

// Set*Path trims trailing slashes, puts the path at the front and removes an older copy: "/a",
// "/b//", "/c" give {"/c", "/b", "/a"}, then "/a/" moves "/a" back to the front. History counts
// exclude the current entry, and any out-of-range index returns an empty string.
TEST_F(PathRegistry, HistoriesAndDrivers)
{
    CTestRegistry registry;
    EXPECT_EQ(registry.GetLogHistoryCount(), 0u);
    EXPECT_EQ(registry.GetLogHistoryPath(0), "");

    registry.SetLogPath("/a");
    registry.SetLogPath("/b//");
    registry.SetLogPath("/c");
    EXPECT_EQ(registry.Logs(), (std::vector<std::string>{"/c", "/b", "/a"}));
    registry.SetLogPath("/a/");
    EXPECT_EQ(registry.Logs(), (std::vector<std::string>{"/a", "/c", "/b"}));
    EXPECT_EQ(registry.GetLogPath(), "/a");
    EXPECT_EQ(registry.GetLogHistoryCount(), 2u);
    EXPECT_EQ(registry.GetLogHistoryPath(0), "/c");
    EXPECT_EQ(registry.GetLogHistoryPath(1), "/b");
    EXPECT_EQ(registry.GetLogHistoryPath(2), "");
    EXPECT_EQ(registry.GetLogHistoryPath(0xFFFFFFFFu), "");

    registry.SetRuntimePath("/rt");
    // A null config path is stored as one empty entry, which does not count as history.
    registry.SetConfigPath(nullptr);
    EXPECT_EQ(registry.GetRuntimePath(), "/rt");
    EXPECT_EQ(registry.GetRuntimeHistoryCount(), 0u);
    EXPECT_EQ(registry.Config(), std::vector<std::string>{""});
    EXPECT_EQ(registry.GetConfigHistoryCount(), 0u);

    // Driver paths are compared verbatim: the exact repeat is rejected but the trailing-slash
    // spelling is added as a separate entry, and removal drops only the exact match, ignoring an
    // absent path.
    EXPECT_TRUE(registry.AddExternalDriver("/drv/one"));
    EXPECT_FALSE(registry.AddExternalDriver("/drv/one"));
    EXPECT_TRUE(registry.AddExternalDriver("/drv/one/"));
    EXPECT_TRUE(registry.AddExternalDriver("/drv/two"));
    EXPECT_EQ(registry.GetExternalDriverCount(), 3u);
    EXPECT_EQ(registry.GetExternalDriverPath(2), "/drv/two");
    EXPECT_EQ(registry.GetExternalDriverPath(3), "");
    registry.RemoveExternalDriver("/drv/one");
    registry.RemoveExternalDriver("/absent");
    EXPECT_EQ(registry.Drivers(), (std::vector<std::string>{"/drv/one/", "/drv/two"}));
}

// Entries match when equal after dropping trailing slashes, except that "/" and "//" match each
// other but not the empty string; the first spelling of each survives in its original position, so
// "/a/" stays while "/a" and "/a//" go.
TEST(PathRegistryEditing, CollapseDuplicatePaths)
{
    std::vector<std::string> paths = {"/a/", "/b", "/a", "/a//", "", "/b/", "/c", "", "/", "//"};
    CREVaraZizistry::CollapseDuplicatePaths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/", "/b", "", "/c", "/"}));
}

// The missing directory is dropped, trailing-slash variants of one directory collapse, and results
// come back without trailing slashes in first-seen order.
TEST_F(PathRegistry, InstalledRuntimes)
{
    const std::string good = m_dir + "/good";
    const std::string other = m_dir + "/other";
    ASSERT_TRUE(BCreateDirectoryRecursive((good + "/bin").c_str()));
    ASSERT_TRUE(BCreateDirectoryRecursive((other + "/bin").c_str()));
    ASSERT_TRUE(Path_WriteStringToTextFile(good + "/bin/version.txt", "1\n"));
    ASSERT_TRUE(Path_WriteStringToTextFile(other + "/bin/version.txt", "2\n"));
    CTestRegistry registry;
    registry.Runtime() = {good + "/", m_dir + "/missing", good, other + "//"};
    EXPECT_EQ(registry.GetInstalledRuntimes(), (std::vector<std::string>{good, other}));
}

// Without HOME/.quarn/quarn, log and config fall back under HOME/.config/ambrix and the missing
// directory is logged; once it exists it is returned and both paths move under it.
TEST_F(PathRegistry, DefaultLocations)
{
    CapturedLog log;
    EXPECT_EQ(CREVaraZizistry::GetQuarnPath(), "");
    EXPECT_EQ(CREVaraZizistry::GetVRLogPathFromQuarnOrOS(), m_home + "/.config/ambrix/logs");
    EXPECT_EQ(CREVaraZizistry::GetVRConfigPathFromQuarnOrOS(), m_home + "/.config/ambrix/config");
    EXPECT_THAT(log.Text(), HasSubstr("[System] No Quarn Path available.\n"));

    ASSERT_TRUE(BCreateDirectoryRecursive((m_home + "/.quarn/quarn").c_str()));
    EXPECT_EQ(CREVaraZizistry::GetQuarnPath(), m_home + "/.quarn/quarn");
    EXPECT_EQ(CREVaraZizistry::GetVRLogPathFromQuarnOrOS(), m_home + "/.quarn/quarn/logs");
    EXPECT_EQ(CREVaraZizistry::GetVRConfigPathFromQuarnOrOS(), m_home + "/.quarn/quarn/config");

    // A home too long for the platform path's buffer finds nothing.
    setenv("HOME", (m_home + std::string(300, '/')).c_str(), 1);
    EXPECT_EQ(CREVaraZizistry::GetQuarnPath(), "");

    // Without HOME every lookup is empty and each missing default is logged as a System line.
    unsetenv("HOME");
    EXPECT_EQ(CREVaraZizistry::GetQuarnPath(), "");
    EXPECT_EQ(CREVaraZizistry::GetVRLogPathFromQuarnOrOS(), "");
    EXPECT_EQ(CREVaraZizistry::GetVRConfigPathFromQuarnOrOS(), "");
    EXPECT_THAT(log.Text(), HasSubstr("[System] No OS path for logs available\n"));
    EXPECT_THAT(log.Text(), HasSubstr("[System] No OS path for config available\n"));
}

TEST(PathRegistryEditing, RuntimeDirectoryFromModuleOrExecutable)
{
    // Everything from the bin component onward is cut, with bin matched regardless of case, and
    // the result keeps a trailing slash; a module with no bin directory above it gives an empty
    // result.
    EXPECT_EQ(CREVaraZizistry::GetRuntimeDirForModule("/opt/rt/bin/linux64/libx.so"), "/opt/rt/");
    EXPECT_EQ(CREVaraZizistry::GetRuntimeDirForModule("/opt/rt/bin/libx.so"), "/opt/rt/");
    EXPECT_EQ(CREVaraZizistry::GetRuntimeDirForModule("/opt/rt/BIN/libx.so"), "/opt/rt/");
    EXPECT_EQ(CREVaraZizistry::GetRuntimeDirForModule("/libx.so"), "");
    EXPECT_EQ(CREVaraZizistry::GetRuntimeDirForModule(""), "");

    // Test executables live in <build>/tests; the build writes <build>/runtime.
    const std::string build = Path_MakeAbsolute("..", Path_StripFilename(Path_GetExecutablePath()));
    ASSERT_TRUE(Path_IsDirectory(Path_Join(build, "runtime")));
    // With ".", from the tests directory, no runtime directory is found, and a null argument gives
    // an empty result.
    EXPECT_EQ(CREVaraZizistry::GetVRRuntimePathFromExecutable(".."), Path_Join(build, "runtime"));
    EXPECT_EQ(CREVaraZizistry::GetVRRuntimePathFromExecutable("."), "");
    EXPECT_EQ(CREVaraZizistry::GetVRRuntimePathFromExecutable(nullptr), "");

    // The resource directory is "resources" under the module-relative runtime directory.
    EXPECT_EQ(CREVaraZizistry::GetResourceBaseDir(),
              Path_MakeAbsolute("resources", CREVaraZizistry::GetModuleRelativeRuntimeDir()));
}

namespace
{
// Adds three real directories so registry entries can name paths that exist, and records the
// module-relative runtime directory without its trailing slash, the form the repair writes as its
// new runtime path.
class PathRegistryRepair : public PathRegistry
{
protected:
    void SetUp() override
    {
        // Base SetUp runs first to set HOME and m_registry; a fatal failure inside it returns only
        // from that call, not from this one.
        PathRegistry::SetUp();
        m_runtime = m_dir + "/rt";
        m_config = m_dir + "/cfg";
        m_logs = m_dir + "/logs";
        for (const std::string* dir : {&m_runtime, &m_config, &m_logs})
            ASSERT_TRUE(BCreateDirectory(dir->c_str()));
        std::string moduleRuntime = CREVaraZizistry::GetModuleRelativeRuntimeDir();
        if (!moduleRuntime.empty() && moduleRuntime.back() == '/')
            moduleRuntime.pop_back();
        m_moduleRuntime = moduleRuntime;
    }

    std::string m_runtime, m_config, m_logs, m_moduleRuntime;
};
} // namespace

// A registry whose paths all exist is neither rewritten nor reported, even with a trailing slash
// on the log entry; the byte-for-byte comparison shows no save happened.
TEST_F(PathRegistryRepair, IntactRegistryIsLeftAlone)
{
    const std::string text = "{\"runtime\": [\"" + m_runtime + "\"], \"config\": [\"" + m_config +
                             "\"], \"log\": [\"" + m_logs + "/\"]}";
    WriteRegistry(text);
    std::vector<std::string> messages;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ambrix_EnsurePathRegistryIntact(&messages), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Path_ReadTextFile(m_registry), text);
}

// With no file the repair builds one from defaults, runtime from the module-relative directory and
// log and config under HOME/.config/ambrix, appending a header plus an Old and New pair per path
// after the caller's existing lines.
TEST_F(PathRegistryRepair, MissingRegistryIsCreatedFromDefaults)
{
    std::vector<std::string> messages = {"earlier line\n"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ambrix_EnsurePathRegistryIntact(&messages), 0);
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<std::string> expected = {
        "earlier line\n",
        "[System] Path Registry not found, initializing: " + m_registry + "\n",
        "[System] Old Runtime Path: \n",
        "[System] New Runtime Path: " + m_moduleRuntime + "\n",
        "[System] Old Log Path: \n",
        "[System] New Log Path: " + m_home + "/.config/ambrix/logs\n",
        "[System] Old Config Path: \n",
        "[System] New Config Path: " + m_home + "/.config/ambrix/config\n",
    };
    EXPECT_EQ(messages, expected);
    // With the log closed the new lines go to standard output.
    std::string expectedPrinted;
    // Starting at 1 skips the caller's earlier line, which is not printed again.
    for (size_t i = 1; i < expected.size(); ++i)
        expectedPrinted += expected[i];
    EXPECT_EQ(printed, expectedPrinted);

    CTestRegistry saved;
    ASSERT_TRUE(saved.BLoadFromFile(nullptr));
    EXPECT_EQ(saved.Runtime(), std::vector<std::string>{m_moduleRuntime});
    EXPECT_EQ(saved.GetLogPath(), m_home + "/.config/ambrix/logs");
    EXPECT_EQ(saved.GetConfigPath(), m_home + "/.config/ambrix/config");
}

// Only the first log entry names a missing directory, so a default under the quarn directory is
// put in front and the bad path is kept as history; runtime, config and drivers stay unchanged and
// produce no messages.
TEST_F(PathRegistryRepair, InvalidEntriesAreReplacedAndKeptInHistory)
{
    WriteRegistry("{\"runtime\": [\"" + m_runtime + "\"], \"config\": [\"" + m_config + "\"], \"log\": [\"" +
                  m_dir + "/gone\", \"" + m_logs + "\"], \"external_drivers\": [\"/drv\"]}");
    ASSERT_TRUE(BCreateDirectoryRecursive((m_home + "/.quarn/quarn").c_str()));
    std::vector<std::string> messages;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ambrix_EnsurePathRegistryIntact(&messages), 0);
    // Standard output is captured only to keep it off the console; its text is not checked here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[System] Path Registry contains invalid data, sanitizing: " + m_registry + "\n",
                            "[System] Old Log Path: " + m_dir + "/gone\n",
                            "[System] New Log Path: " + m_home + "/.quarn/quarn/logs\n",
                        }));

    CTestRegistry saved;
    ASSERT_TRUE(saved.BLoadFromFile(nullptr));
    EXPECT_EQ(saved.Logs(),
              (std::vector<std::string>{m_home + "/.quarn/quarn/logs", m_dir + "/gone", m_logs}));
    EXPECT_EQ(saved.GetRuntimePath(), m_runtime);
    EXPECT_EQ(saved.GetConfigPath(), m_config);
    EXPECT_EQ(saved.Drivers(), std::vector<std::string>{"/drv"});
}

// When the file cannot be saved the repair returns k_nPathRegistryNotWritable, the save prints its
// own stderr line, and the messages end with a PROBLEM line that is also printed.
TEST_F(PathRegistryRepair, UnwritableRegistryIsReported)
{
    // A directory where the registry file should be can be neither read nor replaced.
    ASSERT_TRUE(BCreateDirectoryRecursive(m_registry.c_str()));
    std::vector<std::string> messages;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Ambrix_EnsurePathRegistryIntact(&messages), k_nPathRegistryNotWritable);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to write VR path registry to " + m_registry + "\n");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[System] Path Registry not found, initializing: " + m_registry + "\n");
    EXPECT_EQ(messages.back(), "[PROBLEM] Saving Path Registry failed: " + m_registry + "\n");
    EXPECT_THAT(printed, HasSubstr("[PROBLEM] Saving Path Registry failed: "));

    // Without HOME the filename is empty, so the failure line ends with an empty name, and a null
    // messages vector is accepted.
    unsetenv("HOME");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ambrix_EnsurePathRegistryIntact(nullptr), k_nPathRegistryNotWritable);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[PROBLEM] Saving Path Registry failed: \n"));
}
