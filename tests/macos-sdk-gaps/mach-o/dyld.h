// _NSGetExecutablePath, as dyld(3) gives it ("man 3 dyld", on Apple's developer site under
// Mac OS X Manual Page For dyld(3)): the path of the running executable, into a buffer whose size
// is passed in and, when too small, set to the size needed (the call then returns -1).
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
