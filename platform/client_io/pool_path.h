#pragma once
// Checks of the names that lead into a storage pool's folder.
#include <string>

namespace client_io {

// A path inside a pool: relative, its components separated by single '/', none of them empty,
// "." or "..", and no NUL. Such a path never leads out of the pool's folder.
bool is_safe_pool_path(const std::string& path);

// The folder of a pool URL: "file:///abs/folder" or "/abs/folder", absolute, without "." or
// ".." components; empty when the URL is not such a folder. A trailing '/' is dropped.
std::string pool_url_to_folder(const std::string& url);

} // namespace client_io
