// Toolchain shim, not an Apple interface: GCC's runtime header defines object_getClass inline by
// reading a member of `id`, which clang's Objective-C refuses. The definition is renamed (its
// parameter typed as the structure, so its body compiles) and object_getClass declared as a
// function, as Apple's runtime declares it (Objective-C Runtime, object_getClass).
#pragma once
#define object_getClass(unused) brisolt_gcc_object_getClass(struct objc_object* object)
#include_next <objc/runtime.h>
#undef object_getClass
#ifdef __cplusplus
extern "C"
#endif
    Class
    object_getClass(id object);
