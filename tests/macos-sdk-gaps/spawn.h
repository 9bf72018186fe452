// The C library's <spawn.h>, then, when compiling for Apple, the flag Apple's adds:
// POSIX_SPAWN_CLOEXEC_DEFAULT, as posix_spawnattr_setflags(3) on macOS gives it ("man 3
// posix_spawnattr_setflags": only the descriptors named by file actions stay open in the child),
// macOS 10.7.
#pragma once
#include_next <spawn.h>
#ifdef __APPLE__
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
