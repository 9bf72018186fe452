// Toolchain shim, not an Apple interface: GNUstep's headers include this blocks-runtime header
// whenever the compiler has blocks, and Debian's GCC runtime ships none. It declares what
// Apple's <Block.h> declares.
#pragma once
#include <Block.h>
