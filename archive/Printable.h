#pragma once
// A stored name (or a line holding one) as it may be printed: every control character escaped,
// as ls and tar show them ("\n", "\t", "\r", others and DEL as three octal digits, "\033"), so
// that a name can neither split a line of a listing in two nor steer the terminal. Every other
// byte, a backslash of a Windows name and UTF-8 included, is kept.
#include <string>

std::string PrintableName(const std::string &text);
