/*
 * Builds string tables from localization JSON resources and answers lookups and placeholder
 * formatting from them. CLocalizationManager keeps a map from lower-cased context name to a table
 * of lower-cased key to text: each driver gets its own context, and the web strings go to the
 * empty context, which every lookup falls back to. The language stored by SetLanguage is read only
 * when a table is loaded, so tables loaded earlier keep their language until they are loaded
 * again. All resource paths come from the lookup function given at construction; without one,
 * nothing loads. Two export methods turn the whole map into nested or flat JSON objects.
 */
#include "localization.h"

#include "envvartools.h"
#include "jsontools.h"
#include "logrouter.h"
#include "pathtools.h"
#include "strtools_public.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace
{
// Maps a UI language name to its lower-case tag; several names may share one tag, as schinese and
// sc_schinese both give zh_cn.
struct LanguageRow
{
    const char* name;
    const char* tag;
};

// Searched in order and ignoring case, so the first row whose name matches decides the tag.
constexpr std::array<LanguageRow, 29> s_languages = {{
    {"brazilian", "pt_br"},  {"bulgarian", "bg_bg"},   {"czech", "cs_cz"},     {"danish", "da_dk"},
    {"dutch", "nl_nl"},      {"english", "en_us"},     {"finnish", "fi_fi"},   {"french", "fr_fr"},
    {"german", "de_de"},     {"greek", "el_gr"},       {"hungarian", "hu_hu"}, {"italian", "it_it"},
    {"japanese", "ja_jp"},   {"koreana", "ko_kr"},     {"latam", "es_mx"},     {"norwegian", "nb_no"},
    {"polish", "pl_pl"},     {"portuguese", "pt_pt"},  {"romanian", "ro_ro"},  {"russian", "ru_ru"},
    {"schinese", "zh_cn"},   {"sc_schinese", "zh_cn"}, {"spanish", "es_es"},   {"swedish", "sv_se"},
    {"tchinese", "zh_tw"},   {"thai", "th_th"},        {"turkish", "tr_tr"},   {"ukrainian", "uk_ua"},
    {"vietnamese", "vi_vn"},
}};

constexpr const char* k_pchLanguageTagKey = "language_tag";
constexpr const char* k_pchEnglishTag = "en_us";

// Copies every text member of a language block except its tag into `table`,
// keys lower-cased; later copies overwrite earlier ones. Members that are not
// scalars (objects, arrays) carry no text and are skipped.
void CopyToStringTable(const Json::Value& block, std::map<std::string, std::string>& table)
{
    // A block that is not an object, such as a stray string, adds nothing.
    if (!block.isObject())
        return;
    for (auto it = block.begin(); it != block.end(); ++it)
    {
        std::string key = it.name();
        if (key == k_pchLanguageTagKey)
            continue;
        const Json::Value& value = *it;
        // Numbers and booleans pass and are stored as their asString text, so true becomes "true".
        if (value.isObject() || value.isArray() || value.isNull())
            continue;
        // Lower-casing here matches the lower-cased lookup key in GetStringEntry; keys differing
        // only in case collapse into one, the later one winning.
        table[StringToLower(key)] = value.asString();
    }
}

// Names spliced into resource paths must stay one path component.
bool BIsPlainName(const std::string& name)
{
    // Braces are refused because the driver name becomes the "{driver}" prefix of a resource name;
    // "a/b", "." and ".." would leave the component.
    return name.find_first_of("/\\{}") == std::string::npos && name != "." && name != "..";
}

bool BReadJsonObjectFile(const std::string& path, Json::Value& out)
{
    if (path.empty())
        return false;
    std::string error;
    Json::Value value;
    // Missing, unreadable, unparsable and non-object files all give false with `out` untouched;
    // passing `error` keeps ReadJsonFile from logging, and the text is then dropped.
    if (ReadJsonFile(path, value, &error) != k_nJsonReadOk || !value.isObject())
        return false;
    out = std::move(value);
    return true;
}
} // namespace

// With a utils object its UI language wins and a null or empty answer means english; otherwise
// "language" is read from the exported settings file under HOME, and each failure there also gives
// "english".
std::string GetQuarnLanguage(IQuarnUtils* utils)
{
    if (utils)
    {
        const char* language = utils->GetUILanguage();
        return language && *language ? std::string(language) : std::string("english");
    }
    std::string home = GetEnvironmentVariable("HOME");
    if (home.empty())
        return "english";
    Json::Value settings;
    std::string error;
    if (ReadJsonFile(Path_Join(home, ".quarn", "exportedsettings.json"), settings, &error) != k_nJsonReadOk ||
        !settings.isObject())
        return "english";
    const Json::Value& language = settings["language"];
    if (!language.isString() || language.asString().empty())
        return "english";
    return language.asString();
}

// Unknown names, the empty name included, give "en_us", so a tag is always returned.
std::string QuarnLanguageToIsoLanguage(const std::string& languageName)
{
    for (const LanguageRow& row : s_languages)
    {
        if (stricmp(languageName.c_str(), row.name) == 0)
            return row.tag;
    }
    return k_pchEnglishTag;
}

// Tags are compared ignoring case, so "en_US" finds a block tagged "en_us"; non-object elements
// are skipped and the first match wins.
const Json::Value* FindLanguageTag(const Json::Value& blocks, const std::string& tag)
{
    if (!blocks.isArray())
        return nullptr;
    for (const Json::Value& block : blocks)
    {
        if (!block.isObject())
            continue;
        const Json::Value& blockTag = block[k_pchLanguageTagKey];
        if (blockTag.isString() && stricmp(blockTag.asCString(), tag.c_str()) == 0)
            return &block;
    }
    return nullptr;
}

CLocalizationManager::CLocalizationManager(ResourcePathLookupFn resourcePathLookup)
    : m_fnResourcePathLookup(std::move(resourcePathLookup))
{
}

void CLocalizationManager::SetLanguage(const std::string& languageName)
{
    m_strLanguage = languageName.empty() ? std::string("english") : languageName;
}

bool CLocalizationManager::BLoadDriverStringTable(const std::string& driver)
{
    if (driver.empty() || !BIsPlainName(driver))
    {
        Log(ELogLevel::Error, "Driver name '%s' cannot name a localization resource\n", driver.c_str());
        return false;
    }
    if (!m_fnResourcePathLookup)
        return false;

    // For example "german" gives "de_de"; an unknown language gives "en_us", and then only the
    // English block is found.
    const std::string tag = QuarnLanguageToIsoLanguage(m_strLanguage);
    // For driver "foo" the index is "{foo}/localization/localization.json"; block files named in
    // it are resolved against this location by passing it as the lookup's second argument.
    const std::string indexLocation = "{" + driver + "}/localization";
    const std::string indexResource = indexLocation + "/localization.json";
    const std::string indexPath = m_fnResourcePathLookup(indexResource, "");
    if (indexPath.empty())
        return false;

    Json::Value index;
    std::string error;
    if (ReadJsonFile(indexPath, index, &error) != k_nJsonReadOk)
        return false;

    // Only the English block and the block of the wanted language are read.
    auto wanted = [&tag](const std::string& blockTag)
    {
        std::string lower = StringToLower(blockTag);
        return lower == k_pchEnglishTag || lower == tag;
    };

    // Old-style indexes keep blocks of every language here; FindLanguageTag picks the two needed
    // ones afterwards.
    Json::Value blocks(Json::arrayValue);
    if (index.isArray())
    {
        // Old style: the blocks themselves, or paths of block files.
        for (const Json::Value& entry : index)
        {
            if (entry.isObject())
            {
                blocks.append(entry);
                continue;
            }
            if (!entry.isString())
                continue;
            Json::Value block;
            if (!BReadJsonObjectFile(m_fnResourcePathLookup(entry.asString(), indexLocation), block))
            {
                Log("Unable to read language file %s from index block\n", entry.asCString());
                continue;
            }
            blocks.append(std::move(block));
        }
    }
    else if (index.isObject())
    {
        // New style: language tag -> path of its block file.
        for (auto it = index.begin(); it != index.end(); ++it)
        {
            std::string blockTag = it.name();
            if (!wanted(blockTag) || !it->isString())
                continue;
            Json::Value block;
            if (!BReadJsonObjectFile(m_fnResourcePathLookup(it->asString(), indexLocation), block))
            {
                Log("Unable to read language file %s from index file %s\n", it->asCString(),
                    indexPath.c_str());
                continue;
            }
            // New-style block files need not carry their tag, so the index key is written in for
            // FindLanguageTag to find.
            block[k_pchLanguageTagKey] = blockTag;
            blocks.append(std::move(block));
        }
    }
    else
    {
        Log("Localization files must be either an array (old-style) or an object (new-style). %s is "
            "neither\n",
            indexPath.c_str());
        return false;
    }

    // English is copied first and the chosen language over it, so missing translations fall back
    // to English text; when the language is English both pointers are equal and one copy is
    // enough.
    const Json::Value* english = FindLanguageTag(blocks, "en_US");
    const Json::Value* language = FindLanguageTag(blocks, tag);
    if (!english && !language)
        return false;

    auto table = std::make_unique<StringTable>();
    if (english)
        CopyToStringTable(*english, *table);
    if (language && language != english)
        CopyToStringTable(*language, *table);
    // A load that yields no strings stores nothing, so an earlier table of this driver stays in
    // place.
    if (table->empty())
        return false;
    // On success the driver's earlier table is replaced whole, not merged.
    m_mapStringTables[StringToLower(driver)] = std::move(table);
    return true;
}

bool CLocalizationManager::BLoadWebStringTable(const std::string& context)
{
    // Only the empty context is known; any other name fails.
    if (!context.empty())
    {
        Log(ELogLevel::Error, "Unknown string table context %s", context.c_str());
        return false;
    }
    // The language name is spliced into the file name, e.g. "german" reads webhelper_german.json.
    if (!BIsPlainName(m_strLanguage))
    {
        Log(ELogLevel::Error, "Language '%s' cannot name a localization resource\n", m_strLanguage.c_str());
        return false;
    }
    if (!m_fnResourcePathLookup)
        return false;
    Json::Value block;
    const std::string resource = "webinterface/dashboard/localization/webhelper_" + m_strLanguage + ".json";
    if (!BReadJsonObjectFile(m_fnResourcePathLookup(resource, ""), block))
        return false;
    // Unlike driver tables, web strings are merged into the shared table: equal keys are
    // overwritten, other entries stay.
    std::unique_ptr<StringTable>& common = m_mapStringTables[""];
    if (!common)
        common = std::make_unique<StringTable>();
    CopyToStringTable(block, *common);
    return true;
}

std::string CLocalizationManager::GetStringEntry(const std::string& context, const std::string& key) const
{
    if (key.empty())
        return "";
    // A leading '#' is dropped, so "#Title" and "title" find the same entry.
    std::string lookupKey = StringToLower(key[0] == '#' ? key.substr(1) : key);

    auto findIn = [&lookupKey, this](const std::string& tableName) -> const std::string*
    {
        auto table = m_mapStringTables.find(tableName);
        if (table == m_mapStringTables.end() || !table->second)
            return nullptr;
        auto entry = table->second->find(lookupKey);
        return entry == table->second->end() ? nullptr : &entry->second;
    };

    // The context's own table is searched first, then the shared one; if neither has the key, the
    // key is returned as given, '#' included.
    if (!context.empty())
    {
        if (const std::string* text = findIn(StringToLower(context)))
            return *text;
    }
    if (const std::string* text = findIn(""))
        return *text;
    return key;
}

std::string CLocalizationManager::Localize(const std::string& context, const std::string& key,
                                           const std::string& arg1, const std::string& arg2,
                                           const std::string& arg3) const
{
    // Only the first occurrence of each placeholder is replaced. For entry "%2$s of %1$s" with
    // arg1 "a" and arg2 "b", splices are (0,1) and (8,0), giving "b of a".
    const std::string entry = GetStringEntry(context, key);

    // Find the first occurrence of each placeholder in the entry itself, then
    // splice all of them in one pass, so that an argument containing a
    // placeholder is never expanded.
    const std::pair<const char*, const std::string*> placeholders[] = {
        {"%1$s", &arg1}, {"%2$s", &arg2}, {"%3$s", &arg3}};
    std::vector<std::pair<size_t, size_t>> splices; // (position, placeholder index)
    for (size_t i = 0; i < std::size(placeholders); ++i)
    {
        size_t position = entry.find(placeholders[i].first);
        if (position != std::string::npos)
            splices.emplace_back(position, i);
    }
    std::sort(splices.begin(), splices.end());

    std::string result;
    size_t copied = 0;
    for (const auto& [position, index] : splices)
    {
        result.append(entry, copied, position - copied);
        result += *placeholders[index].second;
        copied = position + 4; // every placeholder is four bytes long
    }
    result.append(entry, copied, std::string::npos);
    return result;
}

Json::Value CLocalizationManager::GetLocalizationJson() const
{
    Json::Value root(Json::objectValue);
    for (const auto& [context, table] : m_mapStringTables)
    {
        // Every context becomes an object even when its table is null, so each one appears in the
        // output.
        Json::Value& contextValue = root[context];
        contextValue = Json::Value(Json::objectValue);
        if (!table)
            continue;
        for (const auto& [key, text] : *table)
            contextValue[key] = text;
    }
    return root;
}

Json::Value CLocalizationManager::GetFlatLocalizationJson() const
{
    Json::Value root(Json::objectValue);
    for (const auto& [context, table] : m_mapStringTables)
    {
        if (!table)
            continue;
        for (const auto& [key, text] : *table)
            root["{" + context + "}" + key] = text;
    }
    return root;
}
