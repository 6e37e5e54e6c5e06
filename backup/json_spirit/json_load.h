#pragma once
// The loader's frame around an extraction chain: the chain may throw (a required member missing
// or of another kind, a checked number out of range); the loader logs the exception's text at
// LM_ERROR with its own message and reports failure.
//
//   return json_spirit::load_or_log("Failed to load FusionCompute_Storage_Base from JSON: %s\n",
//                                   [&] { json_spirit::extract_or_throw(obj)("name", name_, true); });
#include <ace/Log_Msg.h>

#include <exception>

namespace json_spirit {

// Runs read(); false, after logging format with the exception's text as its one %s, when it
// throws a std::exception.
template <class F>
bool load_or_log(const char* format, F&& read)
{
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, format, e.what()));
    return false;
  }
}

} // namespace json_spirit
