// Files a test makes for itself: a fresh directory under $TMPDIR (or /tmp)
// that is removed with everything in it when the test is done, so parallel
// runs never share files and nothing is left behind, and a whole-file read
// for checking what the code under test wrote.
#pragma once

#include <string>

namespace testsupport
{
class CTempDir
{
public:
    // `tag` names the directory ("<tag>_XXXXXX") so a leftover shows its test.
    explicit CTempDir(const char* tag = "test");
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& Path() const { return m_path; }
    // `name` inside the directory.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
} // namespace testsupport
