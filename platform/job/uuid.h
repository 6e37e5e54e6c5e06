#pragma once
// UUIDs as 16 bytes and as their 36-character text (lower-case hex, 8-4-4-4-12).
#include <string>

// Draws a new random UUID into out[16].
void uuid_binary(unsigned char* out);
// The text of bin[16].
std::string uuid_binary_to_string(const unsigned char* bin);
// Writes the 16 bytes of the UUID text `text` to out; 0 on success. A null or malformed text
// answers -1 and zeroes out.
int uuid_string_to_binary(const char* text, unsigned char* out);
