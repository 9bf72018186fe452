// The C library's <sys/socket.h>, then, when compiling for Apple, the socket option Apple's
// adds: SO_NOSIGPIPE, as setsockopt(2) on macOS gives it ("man 2 setsockopt": no SIGPIPE when
// writing to a socket the peer closed). MSG_NOSIGNAL, which glibc defines, is in Apple's too.
#pragma once
#include_next <sys/socket.h>
#ifdef __APPLE__
#define SO_NOSIGPIPE 0x1022
#endif
