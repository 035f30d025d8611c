// Tokenising arbitrary text at an arbitrary delimiter: one piece more than
// there are delimiters (none for empty text), no piece holds the delimiter,
// and joining the pieces with it gives back the text.
#include "fuzz_check.h"
#include "strtools_public.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char delimiter = static_cast<char>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> pieces = TokenizeString(text, delimiter);

    if (text.empty())
    {
        FUZZ_CHECK(pieces.empty());
        return 0;
    }
    const size_t delimiters = static_cast<size_t>(std::count(text.begin(), text.end(), delimiter));
    FUZZ_CHECK(pieces.size() == delimiters + 1);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        FUZZ_CHECK(pieces[i].find(delimiter) == std::string::npos);
        if (i > 0)
            joined += delimiter;
        joined += pieces[i];
    }
    FUZZ_CHECK(joined == text);
    return 0;
}
