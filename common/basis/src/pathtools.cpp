/*
 * Path text helpers, file-system queries and whole-file reading and writing built on POSIX calls,
 * with '/' as the default separator but both '/' and '\\' recognised when parsing. Every blocking
 * call goes through RetryOnEintr, so a signal never turns into a spurious failure. Whole-file
 * readers share ReadWholeFile and ReadAll, and every writer goes through ReplaceFileContents,
 * which truncates the file and writes it in full. Absolute paths come from Path_Join followed by
 * Path_Compact. Path_MakeAbsolute, the URL conversions and the upward searches are built on those
 * pieces, so a change to Compact or Join affects all of them.
 */
#include "pathtools.h"

#include "envvartools.h"
#include "strtools_public.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{
// A zero slash argument means the platform default, so callers can pass 0 to get '/'.
char SlashOrDefault(char slash)
{
    return slash ? slash : '/';
}

// Both slash kinds count when parsing, whatever slash the caller asked for in output.
bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Retries a system call interrupted by a signal.
template <typename Fn>
auto RetryOnEintr(Fn fn) -> decltype(fn())
{
    // Works for any call returning -1 on error, such as int from open or ssize_t from read,
    // because the result type is taken from the callable.
    decltype(fn()) result;
    do
    {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

int OpenForReading(const std::string& path)
{
    if (path.empty())
        return -1;
    // O_CLOEXEC keeps the descriptor from leaking into child processes started with exec.
    return RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
}

int OpenForReplacing(const std::string& path)
{
    if (path.empty())
        return -1;
    // O_TRUNC empties an existing file at open, so a failed write later leaves it short or empty;
    // mode 0666 is reduced by the process umask.
    return RetryOnEintr([&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
}

// Reads until end of file (so pseudo-files with no size work too). False on
// any read error.
bool ReadAll(int fd, std::string& out)
{
    out.clear();
    struct stat st = {};
    // The size is only a reservation hint; reading still continues to end of file, so a file that
    // grows or shrinks meanwhile is read as it is.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    // A 64 KiB stack buffer per call; each read appends at most this many bytes.
    char chunk[65536];
    for (;;)
    {
        ssize_t n = RetryOnEintr([&] { return read(fd, chunk, sizeof(chunk)); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(chunk, static_cast<size_t>(n));
    }
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    int fd = OpenForReading(path);
    if (fd < 0)
        return false;
    bool ok = ReadAll(fd, out);
    close(fd);
    return ok;
}

bool WriteAll(int fd, const void* data, size_t length)
{
    const auto* p = static_cast<const char*>(data);
    while (length > 0)
    {
        ssize_t n = RetryOnEintr([&] { return write(fd, p, length); });
        // Zero bytes written is treated as failure too, otherwise the loop could spin forever.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` with `length` bytes. With `sync` the data reach the disk
// before this returns, so a following rename cannot expose an empty file.
bool ReplaceFileContents(const std::string& path, const void* data, size_t length, bool sync)
{
    int fd = OpenForReplacing(path);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data, length);
    if (ok && sync)
        ok = RetryOnEintr([&] { return fsync(fd); }) == 0;
    // EINTR from close is not counted as failure: on Linux the descriptor is released even then.
    if (close(fd) != 0 && errno != EINTR)
        ok = false;
    return ok;
}
} // namespace

// ---- path text ------------------------------------------------------------

char Path_GetSlash()
{
    return '/';
}

std::string Path_FixSlashes(const std::string& path, char slash)
{
    slash = SlashOrDefault(slash);
    std::string result = path;
    for (char& c : result)
    {
        if (IsSeparator(c))
            c = slash;
    }
    return result;
}

bool Path_IsAbsolute(const std::string& path)
{
    // Only a leading separator counts, so "." or "dir/x" are relative and "" is neither.
    return !path.empty() && IsSeparator(path[0]);
}

std::string Path_Join(const std::string& a, const std::string& b, char slash)
{
    // An empty first part yields b unchanged. Only one trailing separator of a is dropped, and b
    // is appended as given, so "dir/" and "f" give "dir/f".
    if (a.empty())
        return b;
    std::string result = a;
    if (IsSeparator(result.back()))
        result.pop_back();
    result += SlashOrDefault(slash);
    result += b;
    return result;
}

std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, char slash)
{
    // The longer overloads fold left: Join(Join(a, b), c), with the same slash at every step.
    return Path_Join(Path_Join(a, b, slash), c, slash);
}

std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      char slash)
{
    return Path_Join(Path_Join(a, b, c, slash), d, slash);
}

std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      const std::string& e, char slash)
{
    return Path_Join(Path_Join(a, b, c, d, slash), e, slash);
}

std::string Path_RemoveTrailingSlash(const std::string& path, char slash)
{
    slash = SlashOrDefault(slash);
    std::string result = path;
    // Keeps at least one character, so "/" stays "/" while "a//" becomes "a". Only the chosen
    // slash is removed, not the other kind.
    while (result.size() > 1 && result.back() == slash)
        result.pop_back();
    return result;
}

std::string Path_StripFilename(const std::string& path, char slash)
{
    // Cuts at the last separator and drops it: "/a/b" gives "/a", "/a" gives "", and a name
    // without a slash comes back unchanged.
    size_t pos = path.rfind(SlashOrDefault(slash));
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Path_StripDirectory(const std::string& path, char slash)
{
    size_t pos = path.rfind(SlashOrDefault(slash));
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

namespace
{
// Position of the extension's dot: the last "." after the last separator.
size_t ExtensionDot(const std::string& path)
{
    // Scans backwards and stops at the first separator, so a dot in a directory name ("v1.2/file")
    // is not taken for an extension.
    for (size_t i = path.size(); i-- > 0;)
    {
        if (path[i] == '.')
            return i;
        if (IsSeparator(path[i]))
            break;
    }
    return std::string::npos;
}
} // namespace

std::string Path_StripExtension(const std::string& path)
{
    size_t dot = ExtensionDot(path);
    // A leading dot counts as the extension dot, so ".bashrc" strips to "" and has extension
    // "bashrc".
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string Path_GetExtension(const std::string& path)
{
    size_t dot = ExtensionDot(path);
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string Path_Compact(const std::string& input, char slash)
{
    slash = SlashOrDefault(slash);
    // Separators are unified first, so the later scans only have to look for one slash character.
    std::string path = Path_FixSlashes(input, slash);

    // "/./" becomes "/", looking again at the same place after each change.
    // A "/./" whose last slash ends the path is left alone.
    for (size_t i = 0; i + 3 < path.size();)
    {
        // Erasing the "/." keeps the next slash at i, so "a/././b" collapses fully to "a/b"
        // without advancing.
        if (path[i] == slash && path[i + 1] == '.' && path[i + 2] == slash)
            path.erase(i, 2);
        else
            ++i;
    }

    // A trailing "/." loses its dot; a leading "./" goes.
    if (path.size() > 2 && path[path.size() - 2] == slash && path.back() == '.')
        path.pop_back();
    // The size > 2 test leaves a bare "./" as it is.
    if (path.size() > 2 && path[0] == '.' && path[1] == slash)
        path.erase(0, 2);

    // Each "/.." that ends a component removes itself and the component before
    // it. One at the very start climbs above the root: no valid path.
    for (;;)
    {
        size_t dotdot = std::string::npos;
        for (size_t i = 0; i + 2 < path.size(); ++i)
        {
            // The check after the dots keeps names such as "..hidden" from being taken as a parent
            // step.
            if (path[i] == slash && path[i + 1] == '.' && path[i + 2] == '.' &&
                (i + 3 == path.size() || path[i + 3] == slash))
            {
                dotdot = i;
                break;
            }
        }
        if (dotdot == std::string::npos)
            break;
        if (dotdot == 0)
            return std::string();

        // Example: in "a/b/../c" dotdot is 3, previous is 1, and characters 2 to 6 are erased,
        // giving "a/c". For "/a/.." start is 1 and the result is "/".
        size_t previous = path.rfind(slash, dotdot - 1);
        size_t start = previous == std::string::npos ? 0 : previous + 1;
        size_t end = dotdot + 3 == path.size() ? path.size() : dotdot + 4;
        path.erase(start, end - start);
        // A relative path that climbs out entirely ("a/..") erases everything and returns "".
        if (path.empty())
            break;
    }
    return path;
}

std::string Path_MakeAbsolute(const std::string& relative, const std::string& base)
{
    if (Path_IsAbsolute(relative))
        return Path_Compact(relative);
    if (!Path_IsAbsolute(base))
        return std::string();
    // Compact can return "" when the relative part climbs above the root, and the final check
    // turns that into "" as well.
    std::string result = Path_Compact(Path_Join(base, relative));
    return Path_IsAbsolute(result) ? result : std::string();
}

bool Path_IsSamePath(const std::string& a, const std::string& b)
{
    // Compares text only: links, case and the existence of the files play no part.
    return Path_Compact(a) == Path_Compact(b);
}

std::string Path_SanitizeFilename(const std::string& name)
{
    static const char kUnsafe[] = "\"$%&*./:<>?@\\|";
    std::string result = name;
    for (char& c : result)
    {
        auto byte = static_cast<unsigned char>(c);
        // Control bytes, every non-ASCII byte and each listed character become '_'.
        if (byte < 0x20 || byte >= 0x80 || strchr(kUnsafe, c) != nullptr)
            c = '_';
    }
    size_t lastDot = name.rfind('.');
    // Only the last dot of the original name is put back, and only when it neither starts nor ends
    // the name: "a.b.txt" gives "a_b.txt", while ".bashrc" gives "_bashrc".
    if (lastDot != std::string::npos && lastDot != 0 && lastDot != name.size() - 1)
        result[lastDot] = '.';
    return result;
}

std::string Path_FilePathToUrl(const std::string& relative, const std::string& base)
{
    static const char* const kUrlSchemes[] = {"http://", "https://", "vr-input-gallery://", "file://"};
    for (const char* scheme : kUrlSchemes)
    {
        // Text already in one of these URL forms is returned unchanged, without checking that it
        // is valid.
        if (StringHasPrefix(relative, scheme))
            return relative;
    }
    const std::string absolute = Path_MakeAbsolute(relative, base);
    if (absolute.empty())
        return absolute;
    const std::string path = Path_FixSlashes(absolute, '/');
    // Three bytes per input byte covers the case where every character becomes a %XX escape, plus
    // one for the terminator.
    std::vector<char> encoded(path.size() * 3 + 1);
    V_URLEncodeFullPath(encoded.data(), encoded.size(), path.data(), path.size());
    return std::string("file://") + encoded.data();
}

std::string Path_UrlToFilePath(const std::string& url)
{
    static constexpr std::string_view kFileScheme = "file://";
    if (!StringHasPrefix(url, kFileScheme))
        return std::string();
    const std::string encoded = url.substr(kFileScheme.size());
    // Decoding never lengthens the text, so the encoded size plus a terminator is enough.
    std::vector<char> decoded(encoded.size() + 1);
    const size_t length =
        V_URLDecodeNoPlusForSpace(decoded.data(), decoded.size(), encoded.data(), encoded.size());
    return Path_FixSlashes(std::string(decoded.data(), length));
}

// ---- the process and the file system --------------------------------------

std::string Path_GetExecutablePath()
{
    char buffer[1024];
    // readlink does not terminate the name, so the byte count is used for the length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A full buffer may hold a truncated name.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer))
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string Path_GetExecutableName()
{
    return Path_StripExtension(Path_StripDirectory(Path_GetExecutablePath()));
}

std::string Path_GetThisModulePath()
{
    Dl_info info = {};
    // Asking the loader about a function in this file gives the module, program or shared library,
    // that contains this code.
    if (dladdr(reinterpret_cast<void*>(&Path_GetThisModulePath), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    // For the main program the loader reports argv[0], which may be relative
    // or a bare name found on PATH; the kernel knows the real file.
    if (!Path_IsAbsolute(info.dli_fname))
        return Path_GetExecutablePath();
    return info.dli_fname;
}

std::string Path_GetWorkingDirectory()
{
    char buffer[1024];
    // getcwd fails when the directory name does not fit in 1024 bytes, and that case is returned
    // as "".
    if (getcwd(buffer, sizeof(buffer)) == nullptr)
        return std::string();
    return buffer;
}

bool Path_SetWorkingDirectory(const std::string& path)
{
    return !path.empty() && chdir(path.c_str()) == 0;
}

std::string Path_GetTemporaryDirectory()
{
    // An unset or empty TMPDIR falls back to /tmp.
    std::string dir = GetEnvironmentVariable("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

std::string GetUserDocumentsPath()
{
    return GetEnvironmentVariable("HOME");
}

bool Path_Exists(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st = {};
    return stat(Path_FixSlashes(path).c_str(), &st) == 0;
}

bool Path_IsDirectory(const std::string& path)
{
    std::string fixed = Path_FixSlashes(path);
    // One trailing '/' is dropped before stat, so "dir/" and "dir" give the same answer.
    if (!fixed.empty() && fixed.back() == '/')
        fixed.pop_back();
    if (fixed.empty())
        return false;
    struct stat st = {};
    return stat(fixed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Path_IsAppBundle(const std::string&)
{
    return false;
}

bool Path_DeleteDirectory(const std::string&, bool)
{
    return false;
}

bool Path_MakeWritable(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st = {};
    // A path that does not exist counts as success, since there is nothing to make writable.
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (st.st_mode & S_IWUSR)
        return true;
    // Keeps every other permission bit, including the set-id and sticky bits, and adds only owner
    // write.
    return chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool Path_UnlinkFile(const std::string& path)
{
    return !path.empty() && unlink(path.c_str()) == 0;
}

// ---- file contents ----------------------------------------------------------

unsigned char* Path_ReadBinaryFile(const std::string& path, int* size)
{
    std::string data;
    // Empty files and files over INT_MAX bytes give nullptr, because the size is reported as an
    // int.
    if (!ReadWholeFile(path, data) || data.empty() || data.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    // The caller owns the buffer and must release it with delete[].
    auto* buffer = new unsigned char[data.size()];
    memcpy(buffer, data.data(), data.size());
    if (size)
        *size = static_cast<int>(data.size());
    return buffer;
}

uint32_t Path_ReadBinaryFile(const std::string& path, unsigned char* buffer, uint32_t capacity)
{
    int fd = OpenForReading(path);
    if (fd < 0)
        return 0;
    struct stat st = {};
    uint32_t result = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= UINT32_MAX)
    {
        result = static_cast<uint32_t>(st.st_size);
        // The file's size is returned even when nothing is read, so a call with a null buffer asks
        // for the size. A read that fails or ends early makes the result 0.
        if (buffer != nullptr && capacity >= result)
        {
            size_t done = 0;
            while (done < result)
            {
                ssize_t n = RetryOnEintr([&] { return read(fd, buffer + done, result - done); });
                if (n <= 0)
                {
                    result = 0;
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
    }
    close(fd);
    return result;
}

std::vector<uint8_t> Path_ReadBinaryFile(const std::string& path)
{
    std::string data;
    if (!ReadWholeFile(path, data))
        return {};
    // An empty vector means either a failed read or an empty file; the two cannot be told apart.
    return std::vector<uint8_t>(data.begin(), data.end());
}

bool Path_WriteBinaryFile(const std::string& path, const unsigned char* data, size_t length)
{
    // A null pointer is allowed only together with zero length, which truncates the file to empty.
    if (data == nullptr && length > 0)
        return false;
    return ReplaceFileContents(path, data, length, false);
}

std::string Path_ReadTextFile(const std::string& path)
{
    std::string text;
    if (!ReadWholeFile(path, text))
        return std::string();
    size_t start = 0;
    // A leading UTF-8 byte order mark is skipped.
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        start = 3;

    std::string result;
    result.reserve(text.size() - start);
    for (size_t i = start; i < text.size(); ++i)
    {
        // Only a '\r' directly before '\n' is dropped, so "a\r\nb" becomes "a\nb" and a lone '\r'
        // stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        result += text[i];
    }
    return result;
}

bool Path_WriteStringToTextFile(const std::string& path, const std::string& text)
{
    return ReplaceFileContents(path, text.data(), text.size(), false);
}

bool Path_WriteStringToTextFileAtomic(const std::string& path, const std::string& text)
{
    if (path.empty())
        return false;
    // The temporary file sits next to the target, so the rename stays on one file system and
    // replaces the target in a single step. A stale "<path>.tmp" is overwritten.
    std::string temporary = path + ".tmp";
    // Synced before the rename, so after a crash the target holds either the old or the new text
    // in full.
    if (!ReplaceFileContents(temporary, text.data(), text.size(), true))
    {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// ---- low-level file functions ----------------------------------------------

bool BCreateDirectory(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    if (mkdir(path, 0777) == 0)
        return true;
    // Something already there counts only when it is a directory.
    struct stat st = {};
    // An existing file that is not a directory makes the call fail.
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool BCreateDirectoryRecursive(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    const std::string full = path;
    if (Path_IsDirectory(full))
        return true;

    // The deepest ancestor that already exists as a directory.
    size_t existing = 0;
    // Example: for "/a/b/c" where only "/a" exists, "/a/b" is tested first and then "/a", so
    // existing becomes 2.
    for (size_t cut = full.rfind('/'); cut != std::string::npos && cut > 0; cut = full.rfind('/', cut - 1))
    {
        if (Path_IsDirectory(full.substr(0, cut)))
        {
            existing = cut;
            break;
        }
    }

    // Every prefix below it; failures here show up in the last step.
    for (size_t cut = full.find('/', existing + 1); cut != std::string::npos; cut = full.find('/', cut + 1))
        BCreateDirectory(full.substr(0, cut).c_str());
    // Continuing the example, "/a/b" was created in the loop and this call creates "/a/b/c"; its
    // result is the overall answer.
    return BCreateDirectory(path);
}

int64_t GetFileLength(const char* path)
{
    struct stat st = {};
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool BFileExists(const char* path)
{
    struct stat st = {};
    return path != nullptr && stat(path, &st) == 0;
}

bool MakeFileWriteable(const char* path)
{
    struct stat st = {};
    if (path == nullptr || stat(path, &st) != 0)
        return false;
    if (st.st_mode & S_IRUSR)
        return true;
    return chmod(path, (st.st_mode & 07777) | S_IRUSR) == 0;
}

bool UnlinkFile(const char* path)
{
    return path != nullptr && unlink(path) == 0;
}

bool BDeleteFileIfExists(const char* path)
{
    if (path == nullptr)
        return false;
    // A file that is already missing counts as success. Any other failure is retried once after
    // MakeFileWriteable.
    if (unlink(path) == 0)
        return true;
    if (errno == ENOENT)
        return true;
    MakeFileWriteable(path);
    return unlink(path) == 0;
}

bool BRenameFile(const char* from, const char* to)
{
    return from != nullptr && to != nullptr && rename(from, to) == 0;
}

int GetFileWriteTime(const char* path, int64_t* seconds)
{
    struct stat st = {};
    // Returns 0 on success, otherwise an errno value such as ENOENT, and stores the seconds only
    // when the pointer is non-null.
    if (path == nullptr)
        return EINVAL;
    if (stat(path, &st) != 0)
        return errno;
    if (seconds)
        *seconds = static_cast<int64_t>(st.st_mtime);
    return 0;
}

int GetFileCreateTime(const char* path, int64_t* seconds)
{
    struct stat st = {};
    if (path == nullptr)
        return EINVAL;
    if (stat(path, &st) != 0)
        return errno;
    // Reports st_ctime as seconds since the epoch.
    if (seconds)
        *seconds = static_cast<int64_t>(st.st_ctime);
    return 0;
}

// ---- searches ------------------------------------------------------------

std::string Path_FindParentDirectoryRecursively(const std::string& start, const std::string& name)
{
    std::string path = Path_RemoveTrailingSlash(Path_FixSlashes(start));
    while (Path_Exists(path))
    {
        // Compares the last component case-insensitively, so "Foo" matches a directory "foo".
        if (strcasecmp(Path_StripDirectory(path).c_str(), name.c_str()) == 0)
            return path;
        std::string parent = Path_StripFilename(path);
        // A parent equal to the path means no separator is left; "/a" instead gives "", which
        // Path_Exists rejects and which ends the loop.
        if (parent == path)
            break;
        path = parent;
    }
    return std::string();
}

std::string Path_FindParentSubDirectoryRecursively(const std::string& start, const std::string& sub)
{
    // The last component of start is stripped first, so the search begins at start's parent: for
    // start "/x/y" with sub "cfg" it tries "/x/cfg", then "/cfg".
    std::string path = Path_StripFilename(Path_RemoveTrailingSlash(Path_FixSlashes(start)));
    while (Path_Exists(path))
    {
        std::string candidate = Path_Join(path, sub);
        if (Path_Exists(candidate))
            return candidate;
        std::string parent = Path_StripFilename(path);
        if (parent == path)
            break;
        path = parent;
    }
    return std::string();
}
