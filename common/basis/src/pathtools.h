// Path strings and whole-file reads and writes. Every place that builds a
// file name (log files, the path registry, the version file) goes through
// these functions so that "/" and "\\" are both accepted as separators and
// "/" is produced. Failures are empty strings, false or null; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- path text ------------------------------------------------------------
// Functions that take a `slash` argument use it as the separator they
// produce or look for; 0 means "/".

char Path_GetSlash();

// Every "/" and "\\" becomes `slash`.
std::string Path_FixSlashes(const std::string& path, char slash = 0);

// Non-empty and starting with "/" or "\\".
bool Path_IsAbsolute(const std::string& path);

// `a`, one trailing separator of it dropped, the separator, then `b` as it
// is. An empty `a` gives `b` unchanged.
std::string Path_Join(const std::string& a, const std::string& b, char slash = 0);
std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, char slash = 0);
std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      char slash = 0);
std::string Path_Join(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      const std::string& e, char slash = 0);

// Removes trailing `slash` characters but never the first character; paths of
// length 0 or 1 are returned unchanged.
std::string Path_RemoveTrailingSlash(const std::string& path, char slash = 0);

// Everything before / after the last `slash`; the whole path when there is
// none.
std::string Path_StripFilename(const std::string& path, char slash = 0);
std::string Path_StripDirectory(const std::string& path, char slash = 0);

// The extension is the text after the last "." of the last path component.
std::string Path_StripExtension(const std::string& path);
std::string Path_GetExtension(const std::string& path);

// Resolves "." and ".." components textually. A path that climbs above its
// start ("/../a", "a/..") gives the empty string. Doubled separators stay.
std::string Path_Compact(const std::string& path, char slash = 0);

// An absolute, compacted path, or the empty string: an absolute `relative` is
// compacted; otherwise it is joined to `base`, which must be absolute.
std::string Path_MakeAbsolute(const std::string& relative, const std::string& base);

// Byte-exact comparison of the two compacted paths.
bool Path_IsSamePath(const std::string& a, const std::string& b);

// Replaces characters that are unsafe in a file name (separators, shell and
// wildcard characters, control and non-ASCII bytes, dots) by "_", keeping the
// last dot unless it is the first or last character.
std::string Path_SanitizeFilename(const std::string& name);

// "file://" and the URL-encoded absolute path (`relative` made absolute
// against `base`); URLs of the known schemes are returned unchanged; empty
// when no absolute path results.
std::string Path_FilePathToUrl(const std::string& relative, const std::string& base);
// The decoded path of a "file://" URL ("+" stays "+"); empty for anything else.
std::string Path_UrlToFilePath(const std::string& url);

// ---- the process and the file system --------------------------------------

std::string Path_GetExecutablePath();
// The executable's file name without directory and extension.
std::string Path_GetExecutableName();
// The file of the loaded module (executable or shared library) holding this code.
std::string Path_GetThisModulePath();
std::string Path_GetWorkingDirectory();
bool Path_SetWorkingDirectory(const std::string& path);
// "TMPDIR", else "/tmp".
std::string Path_GetTemporaryDirectory();
// "HOME", else empty.
std::string GetUserDocumentsPath();

bool Path_Exists(const std::string& path);
bool Path_IsDirectory(const std::string& path);
// There are no application bundles here.
bool Path_IsAppBundle(const std::string& path);
// Deleting directories is not offered; always false.
bool Path_DeleteDirectory(const std::string& path, bool recursive);
// True when the node does not exist or is already owner-writable; otherwise
// adds the owner-write bit.
bool Path_MakeWritable(const std::string& path);
bool Path_UnlinkFile(const std::string& path);

// ---- file contents ----------------------------------------------------------

// The whole file in a new[] array the caller deletes with delete[]; null when
// the file cannot be read or is empty. `*size` is set on success.
unsigned char* Path_ReadBinaryFile(const std::string& path, int* size);
// The file's size; its bytes are read into `buffer` only when `buffer` is
// non-null and `capacity` is at least the size. 0 on failure or for an empty file.
uint32_t Path_ReadBinaryFile(const std::string& path, unsigned char* buffer, uint32_t capacity);
// The whole file; empty on failure.
std::vector<uint8_t> Path_ReadBinaryFile(const std::string& path);
// Replaces the file with `length` bytes of `data`. False when the file cannot
// be created or not every byte was written.
bool Path_WriteBinaryFile(const std::string& path, const unsigned char* data, size_t length);

// The whole file as text, without a leading UTF-8 byte order mark and with
// every CR LF turned into LF. Empty when the file cannot be read or is empty.
std::string Path_ReadTextFile(const std::string& path);
// Replaces the file with `text`.
bool Path_WriteStringToTextFile(const std::string& path, const std::string& text);
// Writes `path` + ".tmp", then renames it over `path`, so readers see either
// the old or the new content. The temporary file is removed on failure.
bool Path_WriteStringToTextFileAtomic(const std::string& path, const std::string& text);

// ---- low-level file functions ----------------------------------------------

// mkdir with mode 0777 (the umask applies); true when created or when a
// directory already exists there.
bool BCreateDirectory(const char* path);
// Creates every missing directory of `path`; true when it is a directory.
bool BCreateDirectoryRecursive(const char* path);
// Size of a regular file; -1 when it cannot be examined or is not one.
int64_t GetFileLength(const char* path);
bool BFileExists(const char* path);
// False when the node cannot be examined; true when it has the owner-read bit,
// otherwise adds that bit.
bool MakeFileWriteable(const char* path);
bool UnlinkFile(const char* path);
// True when the file is gone afterwards (or never existed).
bool BDeleteFileIfExists(const char* path);
// rename, replacing an existing target.
bool BRenameFile(const char* from, const char* to);
// 0 and the modification (status-change) time in seconds since 1970, or the
// errno value when the node cannot be examined.
int GetFileWriteTime(const char* path, int64_t* seconds);
int GetFileCreateTime(const char* path, int64_t* seconds);

// ---- searches ------------------------------------------------------------

// From `start` upwards, the first existing path whose last component equals
// `name` ignoring letter case; empty when none.
std::string Path_FindParentDirectoryRecursively(const std::string& start, const std::string& name);
// From the parent of `start` upwards, the first Path_Join(ancestor, sub) that
// exists; empty when none.
std::string Path_FindParentSubDirectoryRecursively(const std::string& start, const std::string& sub);
