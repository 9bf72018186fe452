// GNUstep's AppKit, then what it lacks of Apple's, declared as Apple's AppKit reference gives
// it, with its availability:
//   NSApplication setActivationPolicy(_:) (macOS 10.6):
//     developer.apple.com/documentation/appkit/nsapplication/setactivationpolicy(_:)
//   NSWindow preventsApplicationTerminationWhenModal (10.6):
//     developer.apple.com/documentation/appkit/nswindow/preventsapplicationterminationwhenmodal
//   NSAlert window (10.3): developer.apple.com/documentation/appkit/nsalert/window
//   NSMenuItem hidden (10.5): developer.apple.com/documentation/appkit/nsmenuitem/ishidden
//   NSMenuItem allowsKeyEquivalentWhenHidden (10.13):
//     developer.apple.com/documentation/appkit/nsmenuitem/allowskeyequivalentwhenhidden
#pragma once
#include_next <AppKit/AppKit.h>
#include <os/availability.h>

@interface NSApplication (BrisoltMacOSGaps)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy
    API_AVAILABLE(macos(10.6));
@end

@interface NSWindow (BrisoltMacOSGaps)
@property BOOL preventsApplicationTerminationWhenModal API_AVAILABLE(macos(10.6));
@end

@interface NSAlert (BrisoltMacOSGaps)
@property(readonly, strong) NSWindow* window;
@end

@interface NSMenuItem (BrisoltMacOSGaps)
@property(getter=isHidden) BOOL hidden API_AVAILABLE(macos(10.5));
@property BOOL allowsKeyEquivalentWhenHidden API_AVAILABLE(macos(10.13));
@end
