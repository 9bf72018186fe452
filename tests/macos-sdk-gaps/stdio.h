// The C library's <stdio.h>, then renamex_np, as rename(2) on macOS gives it ("man 2 rename";
// the RENAME_EXCL flag makes the call fail with EEXIST rather than replace an existing
// destination; volumeSupportsExclusiveRenaming, developer.apple.com/documentation/foundation/
// urlresourcevalues/volumesupportsexclusiverenaming, tells the volumes that have it), macOS 10.12.
#pragma once
#include <os/availability.h>
#include_next <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
#define RENAME_SECLUDE 0x00000001
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
int renamex_np(const char* from, const char* to, unsigned int flags)
    API_AVAILABLE(macos(10.12), ios(10.0), tvos(10.0), watchos(3.0));
#ifdef __cplusplus
}
#endif
