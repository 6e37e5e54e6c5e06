#pragma once
// Makes a name that came from outside safe to print and to embed in JSON text: control
// characters become "\xNN" and a backslash is doubled; with `quotes` a double quote becomes \".
// Printable text, UTF-8 included, is left as it is.
#include <string>

std::string& escape_string(std::string& s, bool quotes);
