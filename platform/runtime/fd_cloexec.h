#pragma once
// Close-on-exec for descriptors that servant processes must not inherit.
#include <ace/os_include/os_fcntl.h>

// Sets FD_CLOEXEC on the descriptor; 0, or -1 with errno set.
int enable_fd_cloexec(ACE_HANDLE fd);
