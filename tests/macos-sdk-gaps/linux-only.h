// Not a stand-in: forced in front of the backend's sources when compiling for Apple, it makes
// every Linux-only call and flag an error there, so that the Apple branches cannot use one by
// mistake while the C library here (glibc) still declares it.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef RENAME_NOREPLACE
#pragma GCC poison pipe2 accept4 SOCK_CLOEXEC SOCK_NONBLOCK renameat2 RENAME_NOREPLACE
#pragma GCC poison posix_spawn_file_actions_addclosefrom_np prlimit close_range
