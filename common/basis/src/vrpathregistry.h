// The per-user path registry "ambrixpaths.vrpath": one small JSON file that
// tells every runtime process where the runtime is installed, where its
// configuration lives and where logs go. CREVaraZizistry_Public reads and
// writes the file and resolves those three paths (with environment
// overrides); CREVaraZizistry adds what a tool needs to edit and repair it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json
{
class Value;
}

class CREVaraZizistry_Public
{
public:
    // The configuration base: "XDG_CONFIG_HOME", else "HOME" joined with
    // ".config", then "ambrix" below it. Empty when neither variable is set.
    static std::string GetAmbrixConfigPath();
    // "VR_PATHREG_OVERRIDE" as given, else "ambrixpaths.vrpath" in the
    // configuration base. Empty when the file cannot be determined.
    static std::string GetREVaraZizistryFilename();

    // Resolves the requested paths (null pointers are skipped). Each comes from
    // its environment variable ("VR_OVERRIDE", "VR_CONFIG_PATH",
    // "VR_LOG_PATH") when set, else from the override argument (config and
    // log only), else from the registry file. True when the registry loaded or
    // every requested path came from the environment; the outputs are filled
    // in either case.
    static bool GetPaths(std::string* runtime, std::string* config, std::string* log,
                         const char* configOverride, const char* logOverride,
                         std::vector<std::string>* externalDrivers);

    // The platform application id of the runtime.
    static uint32_t GetQuarnAppId();
    // Exports GetQuarnAppId() as "QuarnAppId" and "QuarnGameId" and returns it.
    static uint32_t InitQuarnAppId();
    static bool IsDividIVMain();
    // True when the runtime's server process started this one.
    static bool IsChildOfVRHub();

    CREVaraZizistry_Public();

    // Reads the file into the lists. On failure `*error` (when non-null) says
    // why; the lists may then be partly unchanged.
    bool BLoadFromFile(std::string* error = nullptr);
    // Writes the lists, replacing the file in one step (a reader sees the old
    // or the new registry, never a partial one). Reasons go to standard error.
    bool BSaveToFile() const;
    // The file's text; false when it cannot be read or is empty.
    bool ToJsonString(std::string& out);

    // The current (first) entry of each list, or empty.
    std::string GetRuntimePath() const;
    std::string GetConfigPath() const;
    std::string GetLogPath() const;

protected:
    // Refills `list` from the array `root[key]`. An absent key leaves the list
    // alone; a key that is not an array, or elements that are themselves
    // arrays or objects, are reported on standard error and skipped.
    static void ParseStringListFromJson(std::vector<std::string>* list, const Json::Value& root,
                                        const char* key);
    // Creates `root[key]` (null when the list is empty) and appends every entry.
    static void StringListToJson(const std::vector<std::string>& list, Json::Value& root, const char* key);

    // Most recent first; entry 0 of the first three is the current value.
    std::vector<std::string> m_vecRuntimePath;
    std::vector<std::string> m_vecLogPath;
    std::vector<std::string> m_vecConfigPath;
    std::vector<std::string> m_vecExternalDrivers;
};

// Registry editing, default locations and runtime discovery. Nothing here
// saves the file; callers save with BSaveToFile.
class CREVaraZizistry : public CREVaraZizistry_Public
{
public:
    // "$HOME/.quarn/quarn" when it is a directory, else empty.
    static std::string GetQuarnPath();
    // "logs" / "config" below the platform directory, else below the
    // configuration base; empty (and logged) when neither is known.
    static std::string GetVRLogPathFromQuarnOrOS();
    static std::string GetVRConfigPathFromQuarnOrOS();
    // The runtime found at `relative` from the executable's directory: that
    // directory's "runtime" subdirectory, or the directory itself when it has
    // "bin" and "resources". Empty otherwise.
    static std::string GetVRRuntimePathFromExecutable(const char* relative);
    // The runtime root above the module holding this code (which lives in
    // runtime/bin or runtime/bin/linux64), with a trailing slash.
    static std::string GetModuleRelativeRuntimeDir();
    // The same for a given module file.
    static std::string GetRuntimeDirForModule(const std::string& modulePath);
    // "resources" in the module-relative runtime root.
    static std::string GetResourceBaseDir();

    // Earlier values (entries after the current one) of each history.
    uint32_t GetRuntimeHistoryCount() const;
    uint32_t GetConfigHistoryCount() const;
    uint32_t GetLogHistoryCount() const;
    std::string GetRuntimeHistoryPath(uint32_t index) const;
    std::string GetConfigHistoryPath(uint32_t index) const;
    std::string GetLogHistoryPath(uint32_t index) const;

    uint32_t GetExternalDriverCount() const;
    std::string GetExternalDriverPath(uint32_t index) const;

    // Makes `path` (without trailing slashes) the current value, keeping one
    // copy of it in the history.
    void SetRuntimePath(const char* path);
    void SetConfigPath(const char* path);
    void SetLogPath(const char* path);

    // False when the exact string is already listed; otherwise appends it.
    bool AddExternalDriver(const char* path);
    // Removes the first entry equal to `path`, if any.
    void RemoveExternalDriver(const char* path);

    // Runtime history entries (duplicates collapsed, trailing slashes removed)
    // that hold bin/version.txt.
    std::vector<std::string> GetInstalledRuntimes() const;

    // Keeps the first of entries that are equal once trailing slashes are
    // removed; kept entries keep their order and exact text.
    static void CollapseDuplicatePaths(std::vector<std::string>& paths);
};

// The init error reported when the registry cannot be written
// (VRInitError_Init_PathRegistryNotWritable).
constexpr int k_nPathRegistryNotWritable = 113;

// Checks at start-up that the registry's current runtime, config and log
// paths are existing directories. When one is not, it is replaced by its
// default (runtime: the module-relative runtime root; log and config: below
// the platform directory or the configuration base), the registry is saved,
// and what was done is written to the process log. Returns 0, or
// k_nPathRegistryNotWritable when the save fails. The lines also go to
// `*messages` when it is non-null.
int Ambrix_EnsurePathRegistryIntact(std::vector<std::string>* messages);
