#pragma once
// Reads a whole file that settings name (a CA file, the system CA bundle), refusing anything
// that is not a regular file without waiting on it: a FIFO opened for reading would otherwise
// block until a writer came, for ever and deaf to a job's cancel.
#include <string>

// The file's bytes in `data`; false with the reason in `why` (the system's text, or "it is not
// a regular file").
bool read_regular_file(const std::string& path, std::string& data, std::string& why);
