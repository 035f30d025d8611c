/*
 * Wraps getenv, setenv and unsetenv so that a null name reads as unset and cannot be set. A
 * boolean parser is layered on the string read.
 */
#include "envvartools.h"

#include <cstdio>
#include <cstdlib>

std::string GetEnvironmentVariable(const char* name)
{
    if (name == nullptr)
        return std::string();
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

bool SetEnvironmentVariable(const char* name, const char* value)
{
    if (name == nullptr)
        return false;
    if (value == nullptr)
        return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

bool GetEnvironmentVariableAsBool(const char* name, bool defaultValue)
{
    std::string value = GetEnvironmentVariable(name);
    if (value.empty())
        return defaultValue;

    for (char& c : value)
    {
        // Only ASCII letters are lowered, so "TRUE" and "Yes" match while other bytes stay as they
        // are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }

    if (value == "y" || value == "yes" || value == "true")
        return true;
    if (value == "n" || value == "no" || value == "false")
        return false;
    // Only the first character is tested. strtol then stops at the first non-digit, so "10abc"
    // gives 10 (true) and "0x1" gives 0 (false).
    if (value[0] >= '0' && value[0] <= '9')
        return strtol(value.c_str(), nullptr, 10) != 0;

    fprintf(stderr, "GetEnvironmentVariableAsBool(%s): Unable to parse value '%s', using default %d\n", name,
            value.c_str(), defaultValue ? 1 : 0);
    return defaultValue;
}
