/*
 * Matches text against a pattern one position at a time after requiring equal lengths; "12:05"
 * fits "99:99", while "1:05" does not.
 */
#include "textshape.h"

#include <cctype>
#include <cstring>

namespace testsupport
{
bool BHasShape(const std::string& text, const char* pattern)
{
    if (text.size() != strlen(pattern))
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Widened through unsigned char, since the <cctype> functions take only values an unsigned
        // char can hold, or EOF.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char p = pattern[i];
        const bool ok = p == 'A'   ? isupper(c)
                        : p == 'a' ? islower(c)
                        : p == '9' ? isdigit(c)
                                   : c == static_cast<unsigned char>(p);
        if (!ok)
            return false;
    }
    return true;
}
} // namespace testsupport
