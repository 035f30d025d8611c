/*
 * Tests the localization manager against a scratch resource tree. The fixture writes JSON files
 * into a temporary directory and hands the manager a lookup function that maps resource paths onto
 * that tree, so every load goes through a lookup the tests can count. Standalone tests cover
 * language-name mapping, tag search in blocks and the platform language read from an exported
 * settings file. The fixture tests then load driver and web tables and check several things:
 * fallback to English, to the common table and to the key itself; that failed loads keep the
 * tables already loaded; and placeholder substitution.
 */
#include "localization.h"

#include "envvartools.h"
#include "pathtools.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// A scratch resource tree: "{driver}/..." resources live under
// <dir>/drivers/<driver>/..., other resources under <dir>/resources/.
class LocalizationFiles : public ::testing::Test
{
protected:
    // Fails each test up front when the temporary directory could not be made, instead of building
    // paths under the file system root.
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    void Write(const std::string& relative, const std::string& text)
    {
        std::string path = m_dir + "/" + relative;
        ASSERT_TRUE(BCreateDirectoryRecursive(Path_StripFilename(path).c_str()));
        ASSERT_TRUE(Path_WriteStringToTextFile(path, text));
    }

    // Resource path -> file path, the way the runtime resolves them.
    std::string Resolve(const std::string& resource) const
    {
        // A leading brace names a driver: "{Lighthouse}/localization/en.json" becomes
        // <dir>/drivers/Lighthouse/localization/en.json, with the text after the closing brace
        // kept as is.
        if (resource.size() > 1 && resource[0] == '{')
        {
            size_t close = resource.find('}');
            return m_dir + "/drivers/" + resource.substr(1, close - 1) + resource.substr(close + 1);
        }
        return m_dir + "/resources/" + resource;
    }

    ResourcePathLookupFn Lookup()
    {
        // An absolute path is taken as is, a path with relativeTo is joined onto that resource's
        // resolved location, and anything else is resolved from the tree root. A missing file
        // yields an empty string. Each call is counted, so a test can show a load was refused
        // before any lookup.
        return [this](const std::string& resource, const std::string& relativeTo) -> std::string
        {
            ++m_lookups;
            std::string path;
            if (Path_IsAbsolute(resource))
                path = resource;
            else if (!relativeTo.empty())
                path = Path_Join(Resolve(relativeTo), resource);
            else
                path = Resolve(resource);
            return Path_Exists(path) ? path : std::string();
        };
    }

    // m_temp is declared before m_dir so it is constructed first, because m_dir reads its path in
    // its initializer.
    testsupport::CTempDir m_temp{"localization_test"};
    const std::string m_dir = m_temp.Path();
    int m_lookups = 0;
};

TEST(Localization, LanguageNamesMapToIsoTags)
{
    // The cases show that matching ignores case and that an "sc_" prefix maps as the bare name. An
    // unknown or empty name falls back to en_us.
    const std::pair<const char*, const char*> cases[] = {
        {"schinese", "zh_cn"}, {"SChinese", "zh_cn"},   {"sc_schinese", "zh_cn"}, {"brazilian", "pt_br"},
        {"LATAM", "es_mx"},    {"vietnamese", "vi_vn"}, {"klingon", "en_us"},     {"", "en_us"},
    };
    for (const auto& [name, tag] : cases)
        EXPECT_EQ(QuarnLanguageToIsoLanguage(name), tag) << name;
}

TEST(Localization, FindLanguageTagIgnoresCaseAndSkipsNonBlocks)
{
    // The search must pass over the plain string and the untagged object. "DE_de" then finds
    // "de_DE" because tags are compared without regard to case, and a non-array value gives null.
    Json::Value blocks(Json::arrayValue);
    blocks.append("not a block");
    Json::Value untagged(Json::objectValue);
    untagged["x"] = "y";
    blocks.append(untagged);
    Json::Value german(Json::objectValue);
    german["language_tag"] = "de_DE";
    blocks.append(german);
    const Json::Value* found = FindLanguageTag(blocks, "DE_de");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["language_tag"].asString(), "de_DE");
    EXPECT_EQ(FindLanguageTag(blocks, "fr_fr"), nullptr);
    EXPECT_EQ(FindLanguageTag(Json::Value("text"), "de_de"), nullptr);
}

TEST_F(LocalizationFiles, PlatformLanguageFromExportedSettings)
{
    struct CFixedUtils final : IQuarnUtils
    {
        const char* m_language;
        explicit CFixedUtils(const char* language) : m_language(language) {}
        const char* GetUILanguage() override { return m_language; }
    };
    // With a utils object its UI language wins; a null language from it gives "english".
    CFixedUtils german("german");
    EXPECT_EQ(GetQuarnLanguage(&german), "german");
    CFixedUtils none(nullptr);
    EXPECT_EQ(GetQuarnLanguage(&none), "english");

    // Pointing HOME at the scratch directory makes a null utils read
    // <dir>/.quarn/exportedsettings.json. Each case rewrites that file, and anything but a string
    // "language" in a top-level object, unparsable text included, yields "english".
    ASSERT_TRUE(SetEnvironmentVariable("HOME", m_dir.c_str()));
    EXPECT_EQ(GetQuarnLanguage(nullptr), "english"); // no file
    const std::pair<const char*, const char*> cases[] = {
        {R"({ "language": "french" })", "french"},
        {R"({ "language": 7 })", "english"},
        {R"({ "other": "french" })", "english"},
        {R"([ "french" ])", "english"},
        {"{ not json", "english"},
    };
    for (const auto& [text, expected] : cases)
    {
        Write(".quarn/exportedsettings.json", text);
        EXPECT_EQ(GetQuarnLanguage(nullptr), expected) << text;
    }
}

TEST_F(LocalizationFiles, NewStyleIndexLoadsEnglishUnderTheWantedLanguage)
{
    // New-style index: an object from tag to block file, relative to the index. "German" maps to
    // de_DE, so sub/de.json is loaded over en.json. The unwanted fr_FR file is never needed, so
    // its absence does no harm.
    Write("drivers/Lighthouse/localization/localization.json",
          R"({ "en_US": "en.json", "de_DE": "sub/de.json", "fr_FR": "missing_but_not_wanted.json" })");
    Write("drivers/Lighthouse/localization/en.json",
          R"({ "language_tag": "ignored", "Greeting": "Hello", "Farewell": "Goodbye", "Count": 3 })");
    Write("drivers/Lighthouse/localization/sub/de.json", R"({ "GREETING": "Hallo" })");

    CLocalizationManager manager(Lookup());
    manager.SetLanguage("German");
    ASSERT_TRUE(manager.BLoadDriverStringTable("Lighthouse"));
    // Keys and driver names ignore case. "#Farewell" is absent from the German block, so it comes
    // from the English one beneath it. The number 3 comes back as "3", and language_tag is no
    // entry, so it returns its own key.
    EXPECT_EQ(manager.GetStringEntry("lighthouse", "#greeting"), "Hallo");
    EXPECT_EQ(manager.GetStringEntry("LIGHTHOUSE", "#Farewell"), "Goodbye"); // English fallback, same table
    EXPECT_EQ(manager.GetStringEntry("lighthouse", "#count"), "3");
    EXPECT_EQ(manager.GetStringEntry("lighthouse", "#language_tag"), "#language_tag");

    Json::Value all = manager.GetLocalizationJson();
    EXPECT_EQ(all["lighthouse"]["greeting"].asString(), "Hallo");
    Json::Value flat = manager.GetFlatLocalizationJson();
    EXPECT_EQ(flat["{lighthouse}farewell"].asString(), "Goodbye");
}

TEST_F(LocalizationFiles, OldStyleIndexAndOnlyEnglish)
{
    // Old-style index: an array of blocks and file names. extra.json supplies the es_ES block
    // "spanish" wants, and missing.json and 42 are skipped without failing the load. "#B" falls
    // back to the English block, and a language with no block at all gets English alone.
    Write("drivers/old/localization/localization.json",
          R"([ { "language_tag": "en_US", "A": "English A", "B": "English B" },
               { "language_tag": "fr_FR", "A": "French A" },
               "extra.json", "missing.json", 42 ])");
    Write("drivers/old/localization/extra.json", R"({ "language_tag": "es_ES", "A": "Spanish A" })");
    Write("drivers/english_only/localization/localization.json", R"({ "en_US": "en.json" })");
    Write("drivers/english_only/localization/en.json", R"({ "A": "Only English" })");

    CLocalizationManager manager(Lookup());
    manager.SetLanguage("spanish");
    ASSERT_TRUE(manager.BLoadDriverStringTable("old"));
    EXPECT_EQ(manager.GetStringEntry("old", "#A"), "Spanish A");
    EXPECT_EQ(manager.GetStringEntry("old", "#B"), "English B");

    manager.SetLanguage("thai");
    ASSERT_TRUE(manager.BLoadDriverStringTable("english_only"));
    EXPECT_EQ(manager.GetStringEntry("english_only", "#a"), "Only English");
}

TEST_F(LocalizationFiles, BrokenOrMissingTablesFailWithoutReplacingOldOnes)
{
    Write("drivers/d/localization/localization.json", R"({ "en_US": "en.json" })");
    Write("drivers/d/localization/en.json", R"({ "A": "first" })");
    CLocalizationManager manager(Lookup());
    ASSERT_TRUE(manager.BLoadDriverStringTable("d"));

    // Each broken index must fail the reload and leave the first table answering "first", so a bad
    // file never empties a working table.
    const std::pair<const char*, const char*> brokenIndexes[] = {
        {"42", "neither array nor object"},
        {"{ broken", "not JSON"},
        {R"({ "en_US": "missing.json" })", "block file missing"},
        {R"({ "en_US": 5 })", "block path not text"},
        {R"({ "de_DE": "en.json" })", "no wanted block"},
        {R"([ { "language_tag": "en_US" } ])", "empty table"},
    };
    for (const auto& [index, why] : brokenIndexes)
    {
        Write("drivers/d/localization/localization.json", index);
        EXPECT_FALSE(manager.BLoadDriverStringTable("d")) << why;
        EXPECT_EQ(manager.GetStringEntry("d", "#a"), "first") << why;
    }
    EXPECT_FALSE(manager.BLoadDriverStringTable("absent"));
    EXPECT_FALSE(manager.BLoadDriverStringTable(""));

    // Names that would leave their directory are refused before any lookup.
    m_lookups = 0;
    // Names with "..", a slash or a closing brace are refused, as is a language that climbs
    // directories. m_lookups staying 0 shows no lookup was made for any of them.
    for (const char* name : {"../d", "a/b", "x}y", ".."})
        EXPECT_FALSE(manager.BLoadDriverStringTable(name)) << name;
    manager.SetLanguage("../../etc/passwd");
    EXPECT_FALSE(manager.BLoadWebStringTable(""));
    EXPECT_EQ(m_lookups, 0);

    CLocalizationManager withoutLookup;
    EXPECT_FALSE(withoutLookup.BLoadDriverStringTable("d"));
}

TEST_F(LocalizationFiles, WebTableFillsTheCommonTableForEveryContext)
{
    Write("resources/webinterface/dashboard/localization/webhelper_english.json",
          R"({ "Common": "Common text", "Shadowed": "from common" })");
    Write("drivers/d/localization/localization.json", R"({ "en_US": "en.json" })");
    Write("drivers/d/localization/en.json", R"({ "Shadowed": "from driver" })");

    CLocalizationManager manager(Lookup());
    // A non-empty argument fails here although the dashboard file exists; the load with "" is what
    // reads it. An empty language is taken as "english".
    EXPECT_FALSE(manager.BLoadWebStringTable("dashboard"));
    manager.SetLanguage("");
    EXPECT_EQ(manager.GetLanguage(), "english");
    ASSERT_TRUE(manager.BLoadWebStringTable(""));
    ASSERT_TRUE(manager.BLoadDriverStringTable("d"));

    // Lookup tries the context's own table, then the common web table. Every context, even an
    // unknown one, therefore sees "Common text", and the driver's "Shadowed" hides the common one
    // only in its own context. A missing key, "" and "#" come back unchanged.
    EXPECT_EQ(manager.GetStringEntry("", "#COMMON"), "Common text");
    EXPECT_EQ(manager.GetStringEntry("d", "#common"), "Common text");
    EXPECT_EQ(manager.GetStringEntry("unknown", "#common"), "Common text");
    EXPECT_EQ(manager.GetStringEntry("d", "#shadowed"), "from driver");
    EXPECT_EQ(manager.GetStringEntry("", "#shadowed"), "from common");
    EXPECT_EQ(manager.GetStringEntry("d", "#Not_There"), "#Not_There");
    EXPECT_EQ(manager.GetStringEntry("d", ""), "");
    EXPECT_EQ(manager.GetStringEntry("d", "#"), "#");
    EXPECT_EQ(manager.GetFlatLocalizationJson()["{}common"].asString(), "Common text");

    // The failed French web load keeps the English common table in place.
    manager.SetLanguage("french"); // no French web table
    EXPECT_FALSE(manager.BLoadWebStringTable(""));
    EXPECT_EQ(manager.GetStringEntry("", "#common"), "Common text");
}

TEST_F(LocalizationFiles, LocalizeReplacesTheFirstOfEachPlaceholderOnce)
{
    Write("resources/webinterface/dashboard/localization/webhelper_english.json",
          R"({ "Twice": "%1$s and %1$s", "Order": "%3$s-%2$s-%1$s", "None": "plain" })");
    CLocalizationManager manager(Lookup());
    ASSERT_TRUE(manager.BLoadWebStringTable(""));

    // Only the first "%1$s" is replaced, arguments can be used in any order, and a text without
    // placeholders ignores its arguments.
    EXPECT_EQ(manager.Localize("", "#twice", "A"), "A and %1$s");
    EXPECT_EQ(manager.Localize("", "#order", "1", "2", "3"), "3-2-1");
    EXPECT_EQ(manager.Localize("", "#none", "x"), "plain");
    // An argument that holds a placeholder is inserted literally.
    EXPECT_EQ(manager.Localize("", "#order", "%2$s", "two", "%1$s"), "%1$s-two-%2$s");
    // An unknown key is its own text, and is substituted too.
    EXPECT_EQ(manager.Localize("", "Hello %1$s", "you"), "Hello you");
}
} // namespace
