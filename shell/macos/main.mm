// BrisoltInstaller on macOS: the shell's controller on the AppKit binding.
#import <Foundation/Foundation.h>

#include "shell/core/NativeApp.h"
#include "shell/macos/MacPlatform.h"

int main() {
    @autoreleasepool {
        brisolt::shell::MacPlatform app;
        return brisolt::shell::programMain(app);
    }
}
