// Localized text for runtime components. The user's language comes from the
// platform client (or the settings file it exports) as a platform language
// name such as "german"; string tables are loaded per context from JSON
// files (a driver's localization index, the web interface's table) and
// lookups fall back from the context's table to the common table and then to
// the key itself. Where resources live is the runtime's business: the
// manager asks a lookup callable for file paths, so it works the same over
// the installed runtime and over a test directory.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

// The platform client's utilities, as far as localization needs them.
class IQuarnUtils
{
public:
    // The platform's user-interface language name ("english", "german"...).
    virtual const char* GetUILanguage() = 0;

protected:
    ~IQuarnUtils() = default;
};

// The platform language name: from `utils` when given, otherwise the member
// "language" of "$HOME/.quarn/exportedsettings.json"; "english" when neither
// yields a non-empty name.
std::string GetQuarnLanguage(IQuarnUtils* utils);

// The lower-case ISO tag ("pt_br", "zh_cn"...) of a platform language name,
// matched ignoring case; "en_us" for a name not in the table.
std::string QuarnLanguageToIsoLanguage(const std::string& languageName);

// The first block of the array `blocks` whose "language_tag" equals `tag`
// ignoring case; null when none does or `blocks` is not an array.
const Json::Value* FindLanguageTag(const Json::Value& blocks, const std::string& tag);

// Resolves a resource path to a file path. `resourcePath` is either a
// runtime resource path ("{driver}/localization/localization.json",
// "webinterface/...") or, with a non-empty `relativeTo` resource location, a
// path relative to that location or absolute. Returns "" when the resource
// cannot be found.
using ResourcePathLookupFn =
    std::function<std::string(const std::string& resourcePath, const std::string& relativeTo)>;

class CLocalizationManager
{
public:
    explicit CLocalizationManager(ResourcePathLookupFn resourcePathLookup = {});

    // An empty name means "english".
    void SetLanguage(const std::string& languageName);
    const std::string& GetLanguage() const { return m_strLanguage; }

    // Loads the table of `driver` (stored under its lower-cased name) from
    // "{<driver>}/localization/localization.json": the English block with the
    // current language's block over it. False when no index, no usable block
    // or no text was found.
    bool BLoadDriverStringTable(const std::string& driver);

    // Only the empty (common) context is known: it merges the web
    // interface's table for the current language into the common table.
    bool BLoadWebStringTable(const std::string& context);

    // The text of `key` (a leading '#' dropped, case ignored) in the table of
    // `context`, else in the common table; else `key` itself. "" for "".
    std::string GetStringEntry(const std::string& context, const std::string& key) const;

    // The entry with the first "%1$s", "%2$s" and "%3$s" of the entry's text
    // replaced by the arguments. Text inside an argument is never
    // substituted again.
    std::string Localize(const std::string& context, const std::string& key, const std::string& arg1 = "",
                         const std::string& arg2 = "", const std::string& arg3 = "") const;

    // { context: { key: text } } for every table, the common one under "".
    Json::Value GetLocalizationJson() const;
    // { "{context}key": text } for every entry of every table.
    Json::Value GetFlatLocalizationJson() const;

private:
    using StringTable = std::map<std::string, std::string>;

    std::map<std::string, std::unique_ptr<StringTable>> m_mapStringTables;
    std::string m_strLanguage = "english";
    ResourcePathLookupFn m_fnResourcePathLookup;
};
