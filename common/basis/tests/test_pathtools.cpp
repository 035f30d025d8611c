/*
 * Tests for the path helpers in three groups. Pure string functions (join, slashes, compacting,
 * absolute paths, sanitizing, file URLs) are checked against tables of input and expected output.
 * Process queries (executable path, environment directories) are checked against the test binary
 * and variables the test sets itself. File-system helpers (existence, reading and writing,
 * directories, permissions, searching upwards) run inside a fresh temporary directory from the
 * PathToolsFiles fixture, so each test starts empty.
 */
#include "pathtools.h"

#include "tempfiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{
// One input string and the exact result expected for it.
struct TextCase
{
    std::string input;
    std::string expected;
};

// A fresh directory under the temporary directory, removed afterwards.
class PathToolsFiles : public testing::Test
{
protected:
    // If the directory could not be made, m_dir is empty and File() would build paths rooted at
    // "/", so the test stops here.
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    // m_temp is declared before m_dir, so it is constructed first and m_dir can copy its path.
    testsupport::CTempDir m_temp{"pathtools_test"};
    const std::string m_dir = m_temp.Path();
};
} // namespace

TEST(PathText, Join)
{
    EXPECT_EQ(Path_Join("/a/", "b"), "/a/b");
    // Only a trailing separator on the first part is dropped. A leading slash on the second part
    // is kept, which gives "//".
    EXPECT_EQ(Path_Join("/a", "/b"), "/a//b");
    EXPECT_EQ(Path_Join("", "b"), "b");
    // A trailing backslash counts as a separator and is replaced by the separator passed in. Of
    // "a//" only one slash goes.
    EXPECT_EQ(Path_Join("a\\", "b"), "a/b");
    EXPECT_EQ(Path_Join("a//", "b"), "a//b");
    EXPECT_EQ(Path_Join("/", "b"), "/b");
    EXPECT_EQ(Path_Join("a", "b", '\\'), "a\\b");
    EXPECT_EQ(Path_Join("a", "b", "c"), "a/b/c");
    EXPECT_EQ(Path_Join("a/", "b/", "c", "d"), "a/b/c/d");
    EXPECT_EQ(Path_Join("", "b", "c", "d", "e"), "b/c/d/e");
}

TEST(PathText, SlashesAndComponents)
{
    EXPECT_EQ(Path_GetSlash(), '/');
    EXPECT_EQ(Path_FixSlashes("a\\b/c"), "a/b/c");
    EXPECT_EQ(Path_FixSlashes("a\\b/c", '\\'), "a\\b\\c");
    EXPECT_TRUE(Path_IsAbsolute("/x"));
    // Either slash at the start makes a path absolute.
    EXPECT_TRUE(Path_IsAbsolute("\\x"));
    EXPECT_FALSE(Path_IsAbsolute("x/"));
    EXPECT_FALSE(Path_IsAbsolute(""));

    EXPECT_EQ(Path_RemoveTrailingSlash("/a/b///"), "/a/b");
    // Trailing separators are trimmed but a lone root is kept. Only the given separator counts, so
    // "a\\" is unchanged with the default '/'.
    EXPECT_EQ(Path_RemoveTrailingSlash("///"), "/");
    EXPECT_EQ(Path_RemoveTrailingSlash("/"), "/");
    EXPECT_EQ(Path_RemoveTrailingSlash(""), "");
    EXPECT_EQ(Path_RemoveTrailingSlash("a\\"), "a\\");
    EXPECT_EQ(Path_RemoveTrailingSlash("a\\\\", '\\'), "a");

    // With no separator the whole input comes back. For "/file" the part before the only slash is
    // empty.
    EXPECT_EQ(Path_StripFilename("name"), "name");
    EXPECT_EQ(Path_StripFilename("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(Path_StripFilename("/file"), "");
    EXPECT_EQ(Path_StripFilename("a\\b", '\\'), "a");
    EXPECT_EQ(Path_StripDirectory("a/b/"), "");
    EXPECT_EQ(Path_StripDirectory("a/b"), "b");
    EXPECT_EQ(Path_StripDirectory("name"), "name");

    // A dot inside a directory name is not an extension. Only the last dot of the file name
    // counts, and a trailing dot gives an empty extension and is removed.
    EXPECT_EQ(Path_GetExtension("dir.d/file"), "");
    EXPECT_EQ(Path_StripExtension("dir.d/file"), "dir.d/file");
    EXPECT_EQ(Path_GetExtension("dir.d\\file"), "");
    EXPECT_EQ(Path_GetExtension("a/b.tar.gz"), "gz");
    EXPECT_EQ(Path_StripExtension("a/b.tar.gz"), "a/b.tar");
    EXPECT_EQ(Path_GetExtension("a/b."), "");
    EXPECT_EQ(Path_StripExtension("a/b."), "a/b");
}

TEST(PathText, Compact)
{
    const TextCase cases[] = {
        {"/a/b/../c", "/a/c"},
        {"a/../b", "b"},
        {"/../a", ""},
        {"./x", "x"},
        {"/a/.", "/a/"},
        {"a\\b", "a/b"},
        {"/././x", "/x"},
        {"/a/./b/./c", "/a/b/c"},
        {"/a/./", "/a/./"}, // a "/./" that ends the path is not examined
        {"a/..", ""},
        {"/a/b/..", "/a/"},
        {"/a/b/../../c", "/c"},
        {"/a/b/../../../c", ""},
        {"../a", "../a"},
        {"a//b", "a//b"},
        {"/a//../b", "/a/b"},
        {"x/.../y", "x/.../y"},
        {"x/..y/z", "x/..y/z"},
        {"/opt/rt/bin/linux64/../..", "/opt/rt/"},
        {"./", "./"},
        {"", ""},
        {".", "."},
        {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Path_Compact(c.input), c.expected) << c.input;

    // The separator argument also sets the separator used in the output.
    EXPECT_EQ(Path_Compact("a/b/../c", '\\'), "a\\c");
}

// Long runs of slashes and dots, and a climb of 2000 levels up, must not make the result longer.
// Compacting must be idempotent, and any non-empty absolute result must be free of "/../".
TEST(PathText, CompactSurvivesHostileInput)
{
    std::string dotsAndSlashes;
    for (int i = 0; i < 2000; ++i)
        dotsAndSlashes += "/..\\.";
    std::string deepClimb;
    for (int i = 0; i < 2000; ++i)
        deepClimb += "a/";
    for (int i = 0; i < 2000; ++i)
        deepClimb += "../";
    const std::string hostile[] = {std::string(5000, '/'), std::string(5000, '.'), dotsAndSlashes, deepClimb};
    for (const auto& path : hostile)
    {
        const std::string once = Path_Compact(path);
        EXPECT_LE(once.size(), path.size());
        EXPECT_EQ(Path_Compact(once), once);
        const std::string absolute = Path_MakeAbsolute(path, "/base");
        if (!absolute.empty())
        {
            EXPECT_TRUE(Path_IsAbsolute(absolute));
            EXPECT_EQ(absolute.find("/../"), std::string::npos);
        }
    }
}

TEST(PathText, MakeAbsoluteAndSamePath)
{
    struct Case
    {
        std::string relative, base, expected;
    };
    const Case cases[] = {
        {"../..", "/opt/rt/bin/linux64", "/opt/rt/"},
        {"../..", "opt/rt", ""},
        {"x", "", ""},
        {"/a/./b", "ignored", "/a/b"},
        {"\\a\\b", "", "/a/b"},
        {"c", "/a/b/", "/a/b/c"},
        {"../../..", "/a/b", ""},
        {"..", "/a", "/"},
        {"", "/a/b", "/a/b/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Path_MakeAbsolute(c.relative, c.base), c.expected) << c.relative << " against " << c.base;

    // Both sides are compacted and slash-fixed before comparing. The comparison is case-sensitive,
    // and "//" still counts as different from "/".
    EXPECT_TRUE(Path_IsSamePath("/a/b/../c", "/a/./c"));
    EXPECT_TRUE(Path_IsSamePath("a\\b", "a/b"));
    EXPECT_FALSE(Path_IsSamePath("/a/C", "/a/c"));
    EXPECT_FALSE(Path_IsSamePath("/a//c", "/a/c"));
}

TEST(PathText, SanitizeFilename)
{
    const TextCase cases[] = {
        {"a:b.c.txt", "a_b_c.txt"},
        {".hidden", "_hidden"},
        {"name.", "name_"},
        {"a/b\\c|d?e*f<g>h\"i$j%k&l@m", "a_b_c_d_e_f_g_h_i_j_k_l_m"},
        {"tab\there", "tab_here"},
        {std::string("nul\0x.log", 9), "nul_x.log"},
        {"caf\xC3\xA9.txt", "caf__.txt"},
        {"plain-name_1 (2)", "plain-name_1 (2)"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Path_SanitizeFilename(c.input), c.expected) << c.input;
}

TEST(PathText, FileUrls)
{
    struct Case
    {
        std::string relative, base, url;
    };
    const Case cases[] = {
        {"/opt/my rt/a~b.txt", "", "file:///opt/my%20rt/a%7Eb.txt"},
        {"x\\y", "/base/dir", "file:///base/dir/x/y"},
        {"../c:d", "/a/b", "file:///a/c:d"},
        {"HTTPS://host/p q", "", "HTTPS://host/p q"},
        {"vr-input-gallery://thing", "", "vr-input-gallery://thing"},
        {"file:///kept%20as%20is", "", "file:///kept%20as%20is"},
        {"relative", "not/absolute", ""},
        {"/../escape", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Path_FilePathToUrl(c.relative, c.base), c.url) << c.relative;

    // '+' stays '+'. Only %XX escapes are decoded, in either hex case.
    EXPECT_EQ(Path_UrlToFilePath("file:///opt/my%20rt/a+b%7e.txt"), "/opt/my rt/a+b~.txt");
    // The scheme is matched in any case. The decoded %5C backslash is turned into '/' along with
    // the literal one.
    EXPECT_EQ(Path_UrlToFilePath("FILE://C:\\dir%5Cx"), "C:/dir/x");
    EXPECT_EQ(Path_UrlToFilePath("file://"), "");
    // A truncated escape fails the whole conversion.
    EXPECT_EQ(Path_UrlToFilePath("file://%4"), "");
    EXPECT_EQ(Path_UrlToFilePath("http://host/x"), "");
    EXPECT_EQ(Path_UrlToFilePath("/plain/path"), "");
    const std::string path = "/a b/c%d/\xC3\xA9";
    // Round trip through a space, a literal '%', and UTF-8 bytes.
    EXPECT_EQ(Path_UrlToFilePath(Path_FilePathToUrl(path, "")), path);
}

TEST(PathProcess, ExecutableAndModule)
{
    const std::string exe = Path_GetExecutablePath();
    ASSERT_TRUE(Path_IsAbsolute(exe));
    // Expected to match the name of this test binary.
    EXPECT_EQ(Path_GetExecutableName(), "basis_test_pathtools");
    // The platform layer is linked statically, so this code lives in the executable.
    EXPECT_EQ(Path_GetThisModulePath(), exe);
}

TEST(PathProcess, EnvironmentDirectories)
{
    // Changes the process environment. Both variables are left unset for the rest of the process.
    ASSERT_EQ(setenv("TMPDIR", "/some/tmp", 1), 0);
    EXPECT_EQ(Path_GetTemporaryDirectory(), "/some/tmp");
    ASSERT_EQ(unsetenv("TMPDIR"), 0);
    // With TMPDIR unset the result falls back to "/tmp". With HOME unset the documents path is
    // empty.
    EXPECT_EQ(Path_GetTemporaryDirectory(), "/tmp");
    ASSERT_EQ(setenv("HOME", "/home/someone", 1), 0);
    EXPECT_EQ(GetUserDocumentsPath(), "/home/someone");
    ASSERT_EQ(unsetenv("HOME"), 0);
    EXPECT_EQ(GetUserDocumentsPath(), "");
}

TEST_F(PathToolsFiles, WorkingDirectory)
{
    ASSERT_TRUE(Path_SetWorkingDirectory(m_dir));
    // canonical() resolves symlinks in the temporary path, to match the resolved form that the
    // working-directory query reports.
    EXPECT_EQ(Path_GetWorkingDirectory(), std::filesystem::canonical(m_dir).string());
    EXPECT_FALSE(Path_SetWorkingDirectory(File("missing")));
    EXPECT_FALSE(Path_SetWorkingDirectory(""));
}

TEST_F(PathToolsFiles, ExistenceAndKinds)
{
    ASSERT_TRUE(Path_WriteStringToTextFile(File("f"), "abc"));
    EXPECT_TRUE(Path_Exists(File("f")));
    // The backslash in the joined path is accepted as a separator.
    EXPECT_TRUE(Path_Exists(m_dir + "\\f"));
    EXPECT_FALSE(Path_Exists(""));
    EXPECT_FALSE(Path_Exists(File("missing")));
    EXPECT_TRUE(BFileExists(File("f").c_str()));
    EXPECT_FALSE(BFileExists(File("missing").c_str()));

    EXPECT_TRUE(Path_IsDirectory(m_dir));
    EXPECT_TRUE(Path_IsDirectory(m_dir + "/"));
    EXPECT_TRUE(Path_IsDirectory(m_dir + "\\"));
    EXPECT_FALSE(Path_IsDirectory(File("f")));
    EXPECT_FALSE(Path_IsDirectory(""));
    // The root itself is expected not to count as a directory here.
    EXPECT_FALSE(Path_IsDirectory("/"));
    EXPECT_FALSE(Path_IsAppBundle(m_dir));
    // Expected to fail on the fixture directory and leave it in place.
    EXPECT_FALSE(Path_DeleteDirectory(m_dir, true));
    EXPECT_TRUE(Path_IsDirectory(m_dir));

    // A length of -1 means a directory or a missing file, not an empty one.
    EXPECT_EQ(GetFileLength(File("f").c_str()), 3);
    EXPECT_EQ(GetFileLength(m_dir.c_str()), -1);
    EXPECT_EQ(GetFileLength(File("missing").c_str()), -1);

    int64_t seconds = 0;
    // Returns 0 on success and fills in the seconds. A missing file gives ENOENT, and a null
    // output pointer is allowed.
    EXPECT_EQ(GetFileWriteTime(File("f").c_str(), &seconds), 0);
    EXPECT_GT(seconds, 1600000000);
    seconds = 0;
    EXPECT_EQ(GetFileCreateTime(File("f").c_str(), &seconds), 0);
    EXPECT_GT(seconds, 1600000000);
    EXPECT_EQ(GetFileWriteTime(File("f").c_str(), nullptr), 0);
    EXPECT_EQ(GetFileWriteTime(File("missing").c_str(), &seconds), ENOENT);
    EXPECT_EQ(GetFileCreateTime(File("missing").c_str(), &seconds), ENOENT);
}

TEST_F(PathToolsFiles, TextFiles)
{
    const std::string path = File("t.txt");
    // The three-byte UTF-8 byte order mark is removed and CRLF becomes LF.
    ASSERT_TRUE(Path_WriteBinaryFile(path, reinterpret_cast<const unsigned char*>("\xEF\xBB\xBFx\r\n"), 6));
    EXPECT_EQ(Path_ReadTextFile(path), "x\n");

    ASSERT_TRUE(Path_WriteStringToTextFile(path, "a\rb\r\n\r\r\nc\r"));
    // Only CR LF pairs become LF. In "\r\r\n" the first CR stays, which gives "\r\n", and a lone
    // CR is kept.
    EXPECT_EQ(Path_ReadTextFile(path), "a\rb\n\r\nc\r");

    // Too short to hold a whole byte order mark: kept as it is.
    ASSERT_TRUE(Path_WriteStringToTextFile(path, "\xEF\xBB"));
    EXPECT_EQ(Path_ReadTextFile(path), "\xEF\xBB");

    ASSERT_TRUE(Path_WriteStringToTextFile(path, ""));
    EXPECT_EQ(Path_ReadTextFile(path), "");
    EXPECT_EQ(Path_ReadTextFile(File("missing")), "");
    // A directory reads as empty, the same as a missing file.
    EXPECT_EQ(Path_ReadTextFile(m_dir), "");

    // Replacing shortens the file.
    ASSERT_TRUE(Path_WriteStringToTextFile(path, "long text"));
    ASSERT_TRUE(Path_WriteStringToTextFile(path, "s"));
    EXPECT_EQ(Path_ReadTextFile(path), "s");

    EXPECT_FALSE(Path_WriteStringToTextFile(File("no/such/dir"), "x"));
    EXPECT_FALSE(Path_WriteStringToTextFile("", "x"));
}

TEST_F(PathToolsFiles, AtomicTextWrite)
{
    const std::string path = File("atomic.txt");
    ASSERT_TRUE(Path_WriteStringToTextFile(path, "old"));
    // After success, no "<path>.tmp" file must remain next to the target.
    ASSERT_TRUE(Path_WriteStringToTextFileAtomic(path, "new content"));
    EXPECT_EQ(Path_ReadTextFile(path), "new content");
    EXPECT_FALSE(Path_Exists(path + ".tmp"));

    // The rename cannot replace a directory: the old node stays, nothing is left behind.
    ASSERT_TRUE(BCreateDirectory(File("dir").c_str()));
    EXPECT_FALSE(Path_WriteStringToTextFileAtomic(File("dir"), "x"));
    EXPECT_TRUE(Path_IsDirectory(File("dir")));
    EXPECT_FALSE(Path_Exists(File("dir.tmp")));

    EXPECT_FALSE(Path_WriteStringToTextFileAtomic(File("no/such/file"), "x"));
}

// Checks the three read overloads: one returns a new[] buffer with its size, one returns a vector,
// and one copies into a caller's buffer.
TEST_F(PathToolsFiles, BinaryFiles)
{
    const std::string path = File("b.bin");
    const unsigned char bytes[] = {0, 1, 2, 0xFF, 0, 13, 10};
    ASSERT_TRUE(Path_WriteBinaryFile(path, bytes, sizeof(bytes)));

    int size = -1;
    unsigned char* data = Path_ReadBinaryFile(path, &size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, static_cast<int>(sizeof(bytes)));
    EXPECT_EQ(memcmp(data, bytes, sizeof(bytes)), 0);
    // The pointer overload hands ownership to the caller, who frees it with delete[].
    delete[] data;

    EXPECT_EQ(Path_ReadBinaryFile(path), std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));

    unsigned char buffer[16] = {};
    // The buffer overload always returns the file size, and copies only when the buffer is big
    // enough.
    EXPECT_EQ(Path_ReadBinaryFile(path, nullptr, 0), sizeof(bytes));
    EXPECT_EQ(Path_ReadBinaryFile(path, buffer, 3), sizeof(bytes));
    EXPECT_EQ(buffer[1], 0) << "a buffer that is too small stays untouched";
    EXPECT_EQ(Path_ReadBinaryFile(path, buffer, sizeof(bytes)), sizeof(bytes));
    EXPECT_EQ(memcmp(buffer, bytes, sizeof(bytes)), 0);

    size = -1;
    EXPECT_EQ(Path_ReadBinaryFile(File("missing"), &size), nullptr);
    // On failure the size output is left as it was.
    EXPECT_EQ(size, -1);
    EXPECT_EQ(Path_ReadBinaryFile(File("missing"), buffer, sizeof(buffer)), 0u);
    EXPECT_TRUE(Path_ReadBinaryFile(File("missing")).empty());

    ASSERT_TRUE(Path_WriteBinaryFile(File("empty"), nullptr, 0));
    EXPECT_TRUE(Path_Exists(File("empty")));
    // An empty file gives nullptr, the same as a missing one.
    EXPECT_EQ(Path_ReadBinaryFile(File("empty"), &size), nullptr);
    EXPECT_EQ(Path_ReadBinaryFile(File("empty"), buffer, sizeof(buffer)), 0u);

    // Nothing written is not success when the file could not be created.
    EXPECT_FALSE(Path_WriteBinaryFile(File("no/such/file"), bytes, 0));
    EXPECT_FALSE(Path_WriteBinaryFile(File("no/such/file"), bytes, sizeof(bytes)));
}

TEST_F(PathToolsFiles, CreateDirectories)
{
    EXPECT_TRUE(BCreateDirectory(File("one").c_str()));
    // A directory that already exists counts as success. Without a parent directory the
    // non-recursive call fails.
    EXPECT_TRUE(BCreateDirectory(File("one").c_str()));
    EXPECT_FALSE(BCreateDirectory(File("x/y").c_str()));
    EXPECT_FALSE(BCreateDirectory(""));
    EXPECT_FALSE(BCreateDirectory(nullptr));

    EXPECT_TRUE(BCreateDirectoryRecursive(File("a/b/c/d").c_str()));
    EXPECT_TRUE(Path_IsDirectory(File("a/b/c/d")));
    EXPECT_TRUE(BCreateDirectoryRecursive(File("a/b/c/d").c_str()));
    // A trailing slash on the recursive path is accepted.
    EXPECT_TRUE(BCreateDirectoryRecursive(File("a/b/e/f/").c_str()));
    EXPECT_TRUE(Path_IsDirectory(File("a/b/e/f")));
    EXPECT_FALSE(BCreateDirectoryRecursive(""));
    EXPECT_FALSE(BCreateDirectoryRecursive(nullptr));

    // A file in the way fails the whole path; a file at the end is not a directory.
    ASSERT_TRUE(Path_WriteStringToTextFile(File("file"), "x"));
    EXPECT_FALSE(BCreateDirectory(File("file").c_str()));
    EXPECT_FALSE(BCreateDirectoryRecursive(File("file").c_str()));
    EXPECT_FALSE(BCreateDirectoryRecursive(File("file/sub/dir").c_str()));
}

TEST_F(PathToolsFiles, PermissionsAndDeletion)
{
    const std::string path = File("p");
    ASSERT_TRUE(Path_WriteStringToTextFile(path, "x"));

    // Read-only for the owner. Path_MakeWritable is expected to result in mode 0600.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    EXPECT_TRUE(Path_MakeWritable(path));
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing file counts as success here, but not for MakeFileWriteable below.
    EXPECT_TRUE(Path_MakeWritable(File("missing")));

    // MakeFileWriteable only ensures the owner can read the file.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    EXPECT_TRUE(MakeFileWriteable(path.c_str()));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(MakeFileWriteable(File("missing").c_str()));

    EXPECT_TRUE(BRenameFile(path.c_str(), File("q").c_str()));
    EXPECT_FALSE(Path_Exists(path));
    // The source is already gone, so the second rename fails.
    EXPECT_FALSE(BRenameFile(path.c_str(), File("q").c_str()));

    EXPECT_TRUE(BDeleteFileIfExists(File("q").c_str()));
    EXPECT_FALSE(Path_Exists(File("q")));
    // Succeeds again although the file is already absent.
    EXPECT_TRUE(BDeleteFileIfExists(File("q").c_str()));

    ASSERT_TRUE(Path_WriteStringToTextFile(File("u"), "x"));
    EXPECT_TRUE(UnlinkFile(File("u").c_str()));
    EXPECT_FALSE(UnlinkFile(File("u").c_str()));
    ASSERT_TRUE(Path_WriteStringToTextFile(File("u"), "x"));
    EXPECT_TRUE(Path_UnlinkFile(File("u")));
    EXPECT_FALSE(Path_UnlinkFile(File("u")));
}

TEST_F(PathToolsFiles, SearchUpwards)
{
    ASSERT_TRUE(BCreateDirectoryRecursive(File("Root/mid/leaf").c_str()));
    ASSERT_TRUE(BCreateDirectoryRecursive(File("Root/resources").c_str()));
    ASSERT_TRUE(Path_WriteStringToTextFile(File("Root/mid/leaf/file"), "x"));

    // Ancestor names are matched without regard to case, and the result uses '/' even when the
    // input used backslashes.
    EXPECT_EQ(Path_FindParentDirectoryRecursively(File("Root/mid/leaf/file"), "root"), File("Root"));
    EXPECT_EQ(Path_FindParentDirectoryRecursively(File("Root\\mid\\leaf"), "MID"), File("Root/mid"));
    EXPECT_EQ(Path_FindParentDirectoryRecursively(File("Root/mid/leaf"), "nowhere"), "");
    // An ancestor chain that does not exist gives "", even though "Root" is on the way.
    EXPECT_EQ(Path_FindParentDirectoryRecursively(File("Root/missing/x"), "Root"), "");

    // Each ancestor is checked for a child directory with the given name. "resources" is found
    // under Root.
    EXPECT_EQ(Path_FindParentSubDirectoryRecursively(File("Root/mid/leaf/file"), "resources"),
              File("Root/resources"));
    // Searching from Root/mid/leaf for "leaf" finds it as a child of Root/mid.
    EXPECT_EQ(Path_FindParentSubDirectoryRecursively(File("Root/mid/leaf"), "leaf"), File("Root/mid/leaf"));
    EXPECT_EQ(Path_FindParentSubDirectoryRecursively(File("Root/mid/leaf/file"), "no-such-subdirectory-x"),
              "");
}
