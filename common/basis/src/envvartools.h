// Reading and writing the process environment. The runtime's switches and
// path overrides are environment variables; these wrappers give every unit
// the same notion of "unset" and one lenient boolean parser.
#pragma once

#include <string>

// The value of `name`, or an empty string when it is unset (an empty value and
// an unset variable are not told apart). A null name gives an empty string.
std::string GetEnvironmentVariable(const char* name);

// Sets `name` to `value`, overwriting an existing value; a null `value`
// removes the variable. True on success.
bool SetEnvironmentVariable(const char* name, const char* value);

// Unset or empty: `defaultValue`. Otherwise, ignoring ASCII case, "y", "yes"
// and "true" are true and "n", "no" and "false" are false; a value starting
// with a decimal digit is true when its base-10 number is non-zero. Anything
// else is reported on standard error and gives `defaultValue`.
bool GetEnvironmentVariableAsBool(const char* name, bool defaultValue);
