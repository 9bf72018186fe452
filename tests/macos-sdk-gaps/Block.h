// Apple's <Block.h> (Blocks Programming Topics, "Using Blocks": Block_copy and Block_release are
// macros over these two functions). GNUstep's headers include it when built for Apple.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void* _Block_copy(const void* block);
void _Block_release(const void* block);
#ifdef __cplusplus
}
#endif
#define Block_copy(...) ((__typeof(__VA_ARGS__))_Block_copy((const void*)(__VA_ARGS__)))
#define Block_release(...) _Block_release((const void*)(__VA_ARGS__))
