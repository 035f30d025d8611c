/*
 * Keeps the runtime's path registry, a JSON file listing runtime, config and log directories plus
 * external driver paths, and finds default directories from the environment, the executable and
 * the loaded module. BLoadFromFile fills the four lists from the file and BSaveToFile writes them
 * back through ReplaceFileAtomically. The first entry of each list is the current path and later
 * entries are its history. Setters push a new entry to the front and drop later duplicates. At
 * start-up, Ambrix_EnsurePathRegistryIntact loads the registry, replaces only the entries that are
 * not existing directories, saves it, and logs what changed.
 */
#include "vrpathregistry.h"

#include "envvartools.h"
#include "logrouter.h"
#include "pathtools.h"
#include "vrlog.h"

#include <json/json.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <unordered_set>
#include <utility>

namespace
{
// The registry's file name inside the directory from GetAmbrixConfigPath, used unless
// VR_PATHREG_OVERRIDE names a file.
constexpr const char* kRegistryFileName = "ambrixpaths.vrpath";
constexpr const char* kConfigDirectoryName = "ambrix";
// Returned by GetQuarnAppId and written into the environment by InitQuarnAppId.
constexpr uint32_t kQuarnAppId = 1209600;

// Retries a system call interrupted by a signal.
template <typename Fn>
auto RetryOnEintr(Fn fn) -> decltype(fn())
{
    // The result has the call's own return type, so the same loop serves write (ssize_t) and open
    // or fsync (int).
    decltype(fn()) result;
    do
    {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

bool WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0)
    {
        // write may store fewer bytes than asked, so the loop advances by what it got until the
        // whole text is out.
        ssize_t n = RetryOnEintr([&] { return write(fd, p, left); });
        // A zero return is also failure; without it a device that accepts nothing would keep the
        // loop spinning.
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `name` with `text` so that no reader ever sees a partial file: the
// text goes to a new file beside it, reaches the disk, and is renamed over the
// old one. The temporary name is unique per process and call, so concurrent
// savers do not write into each other's file; the last rename wins. A
// symbolic link is kept and the file it points at is replaced.
bool ReplaceFileAtomically(const std::string& name, const std::string& text)
{
    std::string target = name;
    struct stat st = {};
    // lstat looks at the name itself, so a link is detected and replaced through its resolved
    // target rather than having the link overwritten by the rename.
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    {
        if (char* resolved = realpath(name.c_str(), nullptr))
        {
            target = resolved;
            free(resolved);
        }
    }
    // From here `st` describes the file that will be replaced, and its mode is copied onto the new
    // file below.
    const bool exists = stat(target.c_str(), &st) == 0;

    static std::atomic<uint32_t> s_nextTemporary{0};
    std::string temporary;
    int fd = -1;
    // Up to 16 names are tried. Only EEXIST, meaning a leftover file with the same name, moves on
    // to the next counter value; any other open error ends the save at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
    {
        temporary = target + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(s_nextTemporary++);
        // O_EXCL with O_NOFOLLOW refuses an existing file or link at the temporary name, so the
        // text only ever goes into a file this call created.
        fd = RetryOnEintr(
            [&]
            { return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666); });
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = WriteAll(fd, text);
    // The new file keeps the permissions of the one it replaces.
    if (ok && exists)
        ok = fchmod(fd, st.st_mode & 07777) == 0;
    if (ok)
        ok = RetryOnEintr([&] { return fsync(fd); }) == 0;
    // A close interrupted by a signal is not counted as a failed save, because the data already
    // reached the disk through fsync.
    if (close(fd) != 0 && errno != EINTR)
        ok = false;
    if (ok)
        ok = rename(temporary.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the old registry is left as it was.
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

std::string FirstOrEmpty(const std::vector<std::string>& list)
{
    return list.empty() ? std::string() : list.front();
}

// Index 0 is the second entry, because the first is the current path. For ["/c","/b","/a"], index
// 1 gives "/a" and index 2 gives an empty string.
std::string HistoryEntry(const std::vector<std::string>& list, uint32_t index)
{
    const size_t position = static_cast<size_t>(index) + 1;
    return position < list.size() ? list[position] : std::string();
}

uint32_t HistoryCount(const std::vector<std::string>& list)
{
    // The count excludes the current entry, so a three-entry list reports 2.
    return list.empty() ? 0 : static_cast<uint32_t>(list.size() - 1);
}

// A null path becomes an empty entry. The collapse keeps the first occurrence, so re-setting a
// path moves it to the front: ["/a","/b"] with "/b" becomes ["/b","/a","/b"] and then ["/b","/a"].
void PushFront(std::vector<std::string>& list, const char* path)
{
    list.insert(list.begin(), Path_RemoveTrailingSlash(path ? path : ""));
    CREVaraZizistry::CollapseDuplicatePaths(list);
}
} // namespace

// ---- CREVaraZizistry_Public ------------------------------------------------

CREVaraZizistry_Public::CREVaraZizistry_Public() = default;

std::string CREVaraZizistry_Public::GetAmbrixConfigPath()
{
    // The lookup order is XDG_CONFIG_HOME, then HOME/.config. When both are empty, the empty
    // result makes every caller give up rather than guess.
    std::string base = GetEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty HOME counts as unset: it would put the registry below
    // whatever the working directory happens to be.
    const std::string home = GetEnvironmentVariable("HOME");
    if (base.empty() && !home.empty())
        base = Path_Join(home, ".config");
    if (base.empty())
        return std::string();
    return Path_FixSlashes(Path_Join(base, kConfigDirectoryName));
}

std::string CREVaraZizistry_Public::GetREVaraZizistryFilename()
{
    // The override is returned verbatim, without slash fixing, and may name any file.
    std::string name = GetEnvironmentVariable("VR_PATHREG_OVERRIDE");
    if (!name.empty())
        return name;
    const std::string base = GetAmbrixConfigPath();
    if (base.empty())
        return std::string();
    return Path_FixSlashes(Path_Join(base, kRegistryFileName));
}

uint32_t CREVaraZizistry_Public::GetQuarnAppId()
{
    return kQuarnAppId;
}

uint32_t CREVaraZizistry_Public::InitQuarnAppId()
{
    const uint32_t id = GetQuarnAppId();
    const std::string text = std::to_string(id);
    // Both variables get the same decimal text of the id.
    SetEnvironmentVariable("QuarnAppId", text.c_str());
    SetEnvironmentVariable("QuarnGameId", text.c_str());
    return id;
}

bool CREVaraZizistry_Public::IsDividIVMain()
{
    // Always false here.
    return false;
}

bool CREVaraZizistry_Public::IsChildOfVRHub()
{
    // The match is exact and case-sensitive.
    return GetEnvironmentVariable("DIVIDIV_APPKEY") == "ambrix.component.vrhub";
}

void CREVaraZizistry_Public::ParseStringListFromJson(std::vector<std::string>* list, const Json::Value& root,
                                                     const char* key)
{
    // A missing key leaves the list's previous contents in place.
    if (!root.isMember(key))
        return;
    const Json::Value& node = root[key];
    if (!node.isArray())
    {
        fprintf(stderr, "VR Path Registry node %s is not an array\n", key);
        return;
    }
    // The list is cleared only once the node is known to be an array, so a malformed node never
    // empties it.
    list->clear();
    for (Json::ArrayIndex i = 0; i < node.size(); ++i)
    {
        const Json::Value& element = node[i];
        // Arrays and objects have no text form; everything else has one.
        if (element.isArray() || element.isObject())
        {
            fprintf(stderr, "VR Path Registry node %s element %u is not a string\n", key, i);
            continue;
        }
        // Scalars are converted by asString, so numbers and booleans are stored as their text and
        // null as an empty string.
        list->push_back(element.asString());
    }
}

void CREVaraZizistry_Public::StringListToJson(const std::vector<std::string>& list, Json::Value& root,
                                              const char* key)
{
    // root[key] creates the member. With an empty list nothing is appended, and the member stays a
    // JSON null rather than an empty array.
    Json::Value& node = root[key];
    for (const std::string& entry : list)
        node.append(entry);
}

bool CREVaraZizistry_Public::BLoadFromFile(std::string* error)
{
    auto fail = [error](const std::string& message)
    {
        if (error)
            *error = message;
        return false;
    };

    const std::string name = GetREVaraZizistryFilename();
    if (name.empty())
        return fail("Unable to determine VR Path Registry filename");

    const std::string text = Path_ReadTextFile(name);
    // An empty file is reported the same way as an unreadable one.
    if (text.empty())
        return fail("Unable to read VR Path Registry from " + name);

    Json::Value root;
    // The JSON library may throw on malformed input, so this is caught here instead of reaching
    // the caller.
    try
    {
        Json::CharReaderBuilder builder;
        std::istringstream stream(text);
        std::string parseErrors;
        if (!Json::parseFromStream(builder, stream, &root, &parseErrors))
            return fail("Unable to parse " + name + ": " + parseErrors);
    }
    catch (const std::exception&)
    {
        return fail("Unable to parse " + name + ": exception thrown in JSON library");
    }
    if (!root.isObject())
        return fail("Unable to parse " + name + ": the registry is not a JSON object");

    ParseStringListFromJson(&m_vecRuntimePath, root, "runtime");
    ParseStringListFromJson(&m_vecConfigPath, root, "config");
    ParseStringListFromJson(&m_vecLogPath, root, "log");
    // A non-array external_drivers is skipped silently, with no stderr message and no change to
    // the list.
    if (root.isMember("external_drivers") && root["external_drivers"].isArray())
        ParseStringListFromJson(&m_vecExternalDrivers, root, "external_drivers");
    return true;
}

bool CREVaraZizistry_Public::BSaveToFile() const
{
    const std::string name = GetREVaraZizistryFilename();
    if (name.empty())
        return false;

    Json::Value root(Json::objectValue);
    // version and jsonid are written on every save. Loading does not check either field.
    root["version"] = 1;
    root["jsonid"] = "vrroster";
    StringListToJson(m_vecRuntimePath, root, "runtime");
    StringListToJson(m_vecConfigPath, root, "config");
    StringListToJson(m_vecLogPath, root, "log");
    StringListToJson(m_vecExternalDrivers, root, "external_drivers");

    Json::StreamWriterBuilder builder;
    const std::string text = Json::writeString(builder, root);

    // A bare file name lives in the working directory, which exists.
    const std::string directory = Path_StripFilename(name);
    if (directory != name && !directory.empty() && !BCreateDirectoryRecursive(directory.c_str()))
    {
        fprintf(stderr, "Unable to create path registry directory %s\n", directory.c_str());
        return false;
    }
    if (!ReplaceFileAtomically(name, text))
    {
        fprintf(stderr, "Unable to write VR path registry to %s\n", name.c_str());
        return false;
    }
    return true;
}

bool CREVaraZizistry_Public::ToJsonString(std::string& out)
{
    const std::string name = GetREVaraZizistryFilename();
    if (name.empty())
        return false;
    // This returns the file's text as stored on disk, not this object's lists, and fails on an
    // empty file.
    out = Path_ReadTextFile(name);
    return !out.empty();
}

std::string CREVaraZizistry_Public::GetRuntimePath() const
{
    return FirstOrEmpty(m_vecRuntimePath);
}

std::string CREVaraZizistry_Public::GetConfigPath() const
{
    return FirstOrEmpty(m_vecConfigPath);
}

std::string CREVaraZizistry_Public::GetLogPath() const
{
    return FirstOrEmpty(m_vecLogPath);
}

bool CREVaraZizistry_Public::GetPaths(std::string* runtime, std::string* config, std::string* log,
                                      const char* configOverride, const char* logOverride,
                                      std::vector<std::string>* externalDrivers)
{
    // The method reads a fresh registry and does not touch any existing object.
    CREVaraZizistry_Public registry;
    std::string loadError;
    const bool loaded = registry.BLoadFromFile(&loadError);

    int requested = 0;
    int fromEnvironment = 0;
    // The environment variable when set, else the fallback.
    auto resolve =
        [&](std::string* out, const char* variable, const char* override, const std::string& stored)
    {
        if (out == nullptr)
            return;
        ++requested;
        std::string value = GetEnvironmentVariable(variable);
        if (!value.empty())
        {
            ++fromEnvironment;
            *out = value;
        }
        else if (override != nullptr)
            *out = override;
        else
            *out = stored;
    };
    resolve(runtime, "VR_OVERRIDE", nullptr, registry.GetRuntimePath());
    resolve(config, "VR_CONFIG_PATH", configOverride, registry.GetConfigPath());
    resolve(log, "VR_LOG_PATH", logOverride, registry.GetLogPath());
    // Drivers come from the registry only, and stay empty when loading failed.
    if (externalDrivers)
        *externalDrivers = registry.m_vecExternalDrivers;

    // Without a readable registry the call still succeeds when every requested path came from the
    // environment. For example, with three outputs and only two variables set, requested is 3 and
    // fromEnvironment is 2, so it fails. The outputs are filled in either way. Requesting nothing
    // always succeeds.
    const bool ok = loaded || requested == fromEnvironment;
    if (!ok)
        fprintf(stderr, "%s\n", loadError.c_str());
    return ok;
}

// ---- CREVaraZizistry -------------------------------------------------------

std::string CREVaraZizistry::GetQuarnPath()
{
    const std::string home = GetEnvironmentVariable("HOME");
    if (home.empty())
        return std::string();
    char buffer[260];
    const int length = snprintf(buffer, sizeof(buffer), "%s/.quarn/quarn", home.c_str());
    // A truncated name could point anywhere.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer))
        return std::string();
    // The path is returned only when that directory exists.
    return Path_IsDirectory(buffer) ? std::string(buffer) : std::string();
}

namespace
{
std::string DefaultPathBelowQuarnOrOS(const char* leaf, const char* noPathMessage)
{
    // The Quarn directory is preferred. The config directory from the environment is used only
    // when that is absent, and both cases are logged through the router.
    std::string base = CREVaraZizistry::GetQuarnPath();
    if (base.empty())
    {
        Log(ELogLevel::Info, "[System] No Quarn Path available.\n");
        base = CREVaraZizistry::GetAmbrixConfigPath();
        if (base.empty())
        {
            Log(ELogLevel::Info, "%s", noPathMessage);
            return std::string();
        }
    }
    return Path_FixSlashes(Path_Join(base, leaf));
}
} // namespace

std::string CREVaraZizistry::GetVRLogPathFromQuarnOrOS()
{
    return DefaultPathBelowQuarnOrOS("logs", "[System] No OS path for logs available\n");
}

std::string CREVaraZizistry::GetVRConfigPathFromQuarnOrOS()
{
    return DefaultPathBelowQuarnOrOS("config", "[System] No OS path for config available\n");
}

std::string CREVaraZizistry::GetVRRuntimePathFromExecutable(const char* relative)
{
    // A relative argument resolves against the executable's directory. A null argument gives that
    // directory itself.
    const std::string base =
        Path_MakeAbsolute(relative ? relative : "", Path_StripFilename(Path_GetExecutablePath()));
    if (base.empty())
        return std::string();
    const std::string runtime = Path_Join(base, "runtime");
    // A "runtime" subdirectory wins. Otherwise the base directory itself counts only if it has
    // both bin and resources.
    if (Path_IsDirectory(runtime))
        return runtime;
    if (Path_IsDirectory(Path_Join(base, "bin")) && Path_IsDirectory(Path_Join(base, "resources")))
        return base;
    return std::string();
}

std::string CREVaraZizistry::GetRuntimeDirForModule(const std::string& modulePath)
{
    const std::string directory = Path_StripFilename(modulePath);
    // A module directly in a directory named bin (any case) gives bin's parent. Otherwise the
    // module is assumed to sit one level deeper, as in "/opt/r/bin/linux64/vr.so", which gives
    // "/opt/r".
    if (strcasecmp(Path_StripDirectory(directory).c_str(), "bin") == 0)
        return Path_MakeAbsolute("..", directory);
    return Path_MakeAbsolute("../..", directory);
}

std::string CREVaraZizistry::GetModuleRelativeRuntimeDir()
{
    return GetRuntimeDirForModule(Path_GetThisModulePath());
}

std::string CREVaraZizistry::GetResourceBaseDir()
{
    return Path_MakeAbsolute("resources", GetModuleRelativeRuntimeDir());
}

uint32_t CREVaraZizistry::GetRuntimeHistoryCount() const
{
    return HistoryCount(m_vecRuntimePath);
}

uint32_t CREVaraZizistry::GetConfigHistoryCount() const
{
    return HistoryCount(m_vecConfigPath);
}

uint32_t CREVaraZizistry::GetLogHistoryCount() const
{
    return HistoryCount(m_vecLogPath);
}

std::string CREVaraZizistry::GetRuntimeHistoryPath(uint32_t index) const
{
    return HistoryEntry(m_vecRuntimePath, index);
}

std::string CREVaraZizistry::GetConfigHistoryPath(uint32_t index) const
{
    return HistoryEntry(m_vecConfigPath, index);
}

std::string CREVaraZizistry::GetLogHistoryPath(uint32_t index) const
{
    return HistoryEntry(m_vecLogPath, index);
}

uint32_t CREVaraZizistry::GetExternalDriverCount() const
{
    return static_cast<uint32_t>(m_vecExternalDrivers.size());
}

std::string CREVaraZizistry::GetExternalDriverPath(uint32_t index) const
{
    return index < m_vecExternalDrivers.size() ? m_vecExternalDrivers[index] : std::string();
}

void CREVaraZizistry::SetRuntimePath(const char* path)
{
    PushFront(m_vecRuntimePath, path);
}

void CREVaraZizistry::SetConfigPath(const char* path)
{
    PushFront(m_vecConfigPath, path);
}

void CREVaraZizistry::SetLogPath(const char* path)
{
    PushFront(m_vecLogPath, path);
}

bool CREVaraZizistry::AddExternalDriver(const char* path)
{
    // Paths are compared exactly, with no slash normalisation. A duplicate returns false and
    // leaves the list unchanged.
    const std::string entry = path ? path : "";
    for (const std::string& existing : m_vecExternalDrivers)
    {
        if (existing == entry)
            return false;
    }
    m_vecExternalDrivers.push_back(entry);
    return true;
}

void CREVaraZizistry::RemoveExternalDriver(const char* path)
{
    const std::string entry = path ? path : "";
    // Only the first matching entry is removed. A list loaded from a file may hold the same path
    // more than once.
    for (auto it = m_vecExternalDrivers.begin(); it != m_vecExternalDrivers.end(); ++it)
    {
        if (*it == entry)
        {
            m_vecExternalDrivers.erase(it);
            return;
        }
    }
}

std::vector<std::string> CREVaraZizistry::GetInstalledRuntimes() const
{
    // The work is done on a copy so that the stored history keeps its order and duplicates.
    std::vector<std::string> runtimes = m_vecRuntimePath;
    CollapseDuplicatePaths(runtimes);
    std::vector<std::string> installed;
    for (const std::string& runtime : runtimes)
    {
        const std::string path = Path_RemoveTrailingSlash(runtime);
        // A runtime counts as installed only when bin/version.txt exists below it.
        if (Path_Exists(Path_Join(path, "bin", "version.txt")))
            installed.push_back(path);
    }
    return installed;
}

void CREVaraZizistry::CollapseDuplicatePaths(std::vector<std::string>& paths)
{
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    for (std::string& path : paths)
    {
        // Comparison uses the slash-stripped form, but the first occurrence's original text is
        // kept, and later duplicates are dropped.
        if (seen.insert(Path_RemoveTrailingSlash(path)).second)
            kept.push_back(std::move(path));
    }
    paths.swap(kept);
}

// ---- start-up repair -------------------------------------------------------

namespace
{
bool IsValidDirectoryEntry(const std::string& path)
{
    // The empty check comes first, so an empty entry is invalid without asking the file system.
    return !path.empty() && Path_IsDirectory(path);
}
} // namespace

int Ambrix_EnsurePathRegistryIntact(std::vector<std::string>* messages)
{
    CREVaraZizistry registry;
    // A failed load is not an error: the empty lists make every entry invalid, and the registry is
    // then written from scratch.
    const bool loaded = registry.BLoadFromFile(nullptr);
    const std::string name = CREVaraZizistry::GetREVaraZizistryFilename();

    const bool runtimeValid = IsValidDirectoryEntry(registry.GetRuntimePath());
    const bool configValid = IsValidDirectoryEntry(registry.GetConfigPath());
    const bool logValid = IsValidDirectoryEntry(registry.GetLogPath());
    // When every entry is valid, the function neither writes the file nor logs anything.
    if (runtimeValid && configValid && logValid)
        return 0;

    std::vector<std::string> lines;
    // The first message says whether the file was unreadable or only held bad entries.
    lines.push_back((loaded ? "[System] Path Registry contains invalid data, sanitizing: "
                            : "[System] Path Registry not found, initializing: ") +
                    name + "\n");
    if (!runtimeValid)
    {
        lines.push_back("[System] Old Runtime Path: " + registry.GetRuntimePath() + "\n");
        std::string runtime = CREVaraZizistry::GetModuleRelativeRuntimeDir();
        // One trailing slash is dropped before the runtime path is stored.
        if (!runtime.empty() && runtime.back() == '/')
            runtime.pop_back();
        // Setting pushes the replacement to the front, so the invalid path stays behind it as
        // history unless it is the same path.
        registry.SetRuntimePath(runtime.c_str());
        lines.push_back("[System] New Runtime Path: " + registry.GetRuntimePath() + "\n");
    }
    if (!logValid)
    {
        lines.push_back("[System] Old Log Path: " + registry.GetLogPath() + "\n");
        // The fallback may be empty when no Quarn or config directory is found. It is still
        // pushed, and then the saved current log path is empty.
        registry.SetLogPath(CREVaraZizistry::GetVRLogPathFromQuarnOrOS().c_str());
        lines.push_back("[System] New Log Path: " + registry.GetLogPath() + "\n");
    }
    if (!configValid)
    {
        lines.push_back("[System] Old Config Path: " + registry.GetConfigPath() + "\n");
        registry.SetConfigPath(CREVaraZizistry::GetVRConfigPathFromQuarnOrOS().c_str());
        lines.push_back("[System] New Config Path: " + registry.GetConfigPath() + "\n");
    }

    int result = 0;
    if (!registry.BSaveToFile())
    {
        lines.push_back("[PROBLEM] Saving Path Registry failed: " + name + "\n");
        // The repaired entries stay in memory only. The caller gets k_nPathRegistryNotWritable,
        // while the messages are still logged and returned.
        result = k_nPathRegistryNotWritable;
    }
    // The messages go to g_VRLog when it is open, otherwise to standard output, and are also
    // appended to the caller's list.
    DumpLogStrings(lines);
    if (messages)
        messages->insert(messages->end(), lines.begin(), lines.end());
    return result;
}
