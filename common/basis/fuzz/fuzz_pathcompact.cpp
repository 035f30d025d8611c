// Path compaction and absolute-path resolution on arbitrary bytes. The input
// is the relative path; a NUL byte, when present, separates it from the base.
#include "pathtools.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Check(bool condition)
{
    if (!condition)
        abort();
}

bool HasParentComponent(const std::string& path)
{
    return path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string relative = input.substr(0, split);
    const std::string base = split == std::string::npos ? std::string("/base/dir") : input.substr(split + 1);

    for (char slash : {'\0', '\\'})
    {
        const std::string once = Path_Compact(relative, slash);
        // Compaction only ever removes characters, and a second pass finds
        // nothing left to do.
        Check(once.size() <= relative.size());
        Check(Path_Compact(once, slash) == once);
    }
    const std::string compacted = Path_Compact(relative);
    Check(compacted.find('\\') == std::string::npos);
    Check(!HasParentComponent(compacted));
    Check(Path_IsSamePath(relative, relative));

    const std::string absolute = Path_MakeAbsolute(relative, base);
    if (!absolute.empty())
    {
        Check(Path_IsAbsolute(absolute));
        Check(!HasParentComponent(absolute));
        Check(absolute.find('\\') == std::string::npos);
        Check(Path_MakeAbsolute(absolute, "") == absolute);
    }

    const std::string sanitized = Path_SanitizeFilename(relative);
    Check(sanitized.size() == relative.size());
    Check(sanitized.find('/') == std::string::npos && sanitized.find('\\') == std::string::npos);
    Check(sanitized.find('.') == sanitized.rfind('.'));
    return 0;
}
