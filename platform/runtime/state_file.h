#pragma once
// Opens a file of the agent's state folder by its path. Whoever can write into that folder
// could plant a link there and have the agent truncate, overwrite or read a file elsewhere, so
// a symbolic link in the last component is never followed, and only a regular file with a
// single name is taken. A FIFO or device found there is refused without waiting on it. A file
// its owner removed meanwhile (no name left) is gone: errno ENOENT, as for a missing one.
#include <sys/types.h>

#include <string>

class State_Folder;

// Opens `path` with `flags` (O_NOFOLLOW is added; O_CLOEXEC is the caller's to give; O_TRUNC
// takes effect only once the file passed the checks) and `mode` (for O_CREAT). The descriptor, or -1 with errno set and `error` naming the file: "Refused the
// <what> '<path>': it is a symbolic link" (or "not a regular file", "has N hard links"), or
// "Failed to open the <what> '<path>': <reason>".
int open_state_file(const std::string& path, const char* what, int flags, mode_t mode,
                    std::string& error);

// The same for the file `name` (a plain name) in `folder`, reached without following a link at
// any step; the texts name folder.path_of(name).
int open_state_file_at(const State_Folder& folder, const std::string& name, const char* what,
                       int flags, mode_t mode, std::string& error);

// Gives the first `size` bytes of the open file `fd` their blocks, making the file that long
// when it is shorter: a file that is memory-mapped gets them before it is mapped, since a page
// without a block faults (SIGBUS) when the file system is full, where a refusal here can be
// reported. On a file system that cannot allocate, zeros are written past the file's end. 0, or
// the errno (ENOSPC when there is no room). Tests make it fail with
// FC_TEST_STATE_FAULT="allocate=ENOSPC,..." (platform/runtime/test_fault_hook.h).
int allocate_state_file(int fd, off_t size);
