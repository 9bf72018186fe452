// Grand Central Dispatch, as Apple's Dispatch reference gives it (developer.apple.com/
// documentation/dispatch): dispatch_get_main_queue, dispatch_async, and the signal source made
// with dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, ...), dispatch_source_set_event_handler
// and dispatch_resume (all macOS 10.6). Under ARC, Apple's SDK declares dispatch objects as
// Objective-C objects (OS_OBJECT_USE_OBJC; "Dispatch Objects" in the same reference), so ARC
// retains and releases them: declared so here too, not as GNUstep's C structures.
#pragma once
#import <Foundation/Foundation.h>
#include <os/availability.h>
#include <stdint.h>

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_source <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_source>* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef void (^dispatch_block_t)(void);

#ifdef __cplusplus
extern "C" {
#endif
extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

dispatch_queue_t dispatch_get_main_queue(void) API_AVAILABLE(macos(10.6), ios(4.0));
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block)
    API_AVAILABLE(macos(10.6), ios(4.0));
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue)
    API_AVAILABLE(macos(10.6), ios(4.0));
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler)
    API_AVAILABLE(macos(10.6), ios(4.0));
void dispatch_resume(dispatch_object_t object) API_AVAILABLE(macos(10.6), ios(4.0));
#ifdef __cplusplus
}
#endif
