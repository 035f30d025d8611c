// Checks text whose exact content changes from run to run (times, dates)
// against the shape it must have, so tests of formatted times and of log
// line prefixes share one matcher.
#pragma once

#include <string>

namespace testsupport
{
// True when `text` has the shape of `pattern`, character by character: 'A'
// stands for an upper-case letter, 'a' a lower-case one, '9' a digit,
// anything else for itself.
bool BHasShape(const std::string& text, const char* pattern);
} // namespace testsupport
