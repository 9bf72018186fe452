// API_AVAILABLE and API_UNAVAILABLE as Apple's <os/availability.h> spells them: each platform
// argument, macos(10.13) or ios(11.0), becomes one clang availability attribute. Apple's headers
// mark every declaration so; the stand-ins in this folder use them exactly as Apple's pages give
// each declaration's availability.
#pragma once
#ifndef API_AVAILABLE
// Turns each platform argument into an attribute by token pasting, and picks a helper by the
// number of arguments. For macos(10.13), the prefix is pasted onto the name macos, and the
// resulting macro takes the (10.13) that follows, giving "macos, introduced = 10.13" inside one
// availability attribute. A platform without a line in this table cannot be named in
// API_AVAILABLE.
#define BRISOLT_GAP_INTRODUCED_macos(v) macos, introduced = v
#define BRISOLT_GAP_INTRODUCED_macosx(v) macos, introduced = v
#define BRISOLT_GAP_INTRODUCED_ios(v) ios, introduced = v
#define BRISOLT_GAP_INTRODUCED_tvos(v) tvos, introduced = v
#define BRISOLT_GAP_INTRODUCED_watchos(v) watchos, introduced = v
#define BRISOLT_GAP_INTRODUCED_macCatalyst(v) macCatalyst, introduced = v
#define BRISOLT_GAP_ONE(p) __attribute__((availability(BRISOLT_GAP_INTRODUCED_##p)))
// Returns its sixth argument. With two platforms, these fill _1 and _2, A5, A4 and A3 fill the
// next three places, and NAME is A2. Five platforms is the limit.
#define BRISOLT_GAP_PICK(_1, _2, _3, _4, _5, NAME, ...) NAME
#define BRISOLT_GAP_A1(a) BRISOLT_GAP_ONE(a)
#define BRISOLT_GAP_A2(a, b) BRISOLT_GAP_ONE(a) BRISOLT_GAP_ONE(b)
#define BRISOLT_GAP_A3(a, b, c) BRISOLT_GAP_A2(a, b) BRISOLT_GAP_ONE(c)
#define BRISOLT_GAP_A4(a, b, c, d) BRISOLT_GAP_A3(a, b, c) BRISOLT_GAP_ONE(d)
#define BRISOLT_GAP_A5(a, b, c, d, e) BRISOLT_GAP_A4(a, b, c, d) BRISOLT_GAP_ONE(e)
#define API_AVAILABLE(...)                                                                        \
    BRISOLT_GAP_PICK(__VA_ARGS__, BRISOLT_GAP_A5, BRISOLT_GAP_A4, BRISOLT_GAP_A3, BRISOLT_GAP_A2, \
                     BRISOLT_GAP_A1, )                                                            \
    (__VA_ARGS__)
#endif
#ifndef API_UNAVAILABLE
// These names take no version, so ios becomes "ios, unavailable".
#define BRISOLT_GAP_NONE_macos macos, unavailable
#define BRISOLT_GAP_NONE_ios ios, unavailable
#define BRISOLT_GAP_NONE_tvos tvos, unavailable
#define BRISOLT_GAP_NONE_watchos watchos, unavailable
#define BRISOLT_GAP_UN(p) __attribute__((availability(BRISOLT_GAP_NONE_##p)))
#define BRISOLT_GAP_U1(a) BRISOLT_GAP_UN(a)
#define BRISOLT_GAP_U2(a, b) BRISOLT_GAP_UN(a) BRISOLT_GAP_UN(b)
#define BRISOLT_GAP_U3(a, b, c) BRISOLT_GAP_U2(a, b) BRISOLT_GAP_UN(c)
#define BRISOLT_GAP_U4(a, b, c, d) BRISOLT_GAP_U3(a, b, c) BRISOLT_GAP_UN(d)
// The blank argument stands where a five-platform helper would be, which keeps the count right:
// three platforms, the blank and U4 fill five places, so U3 is picked. Four platforms is the
// limit.
#define API_UNAVAILABLE(...)                                                        \
    BRISOLT_GAP_PICK(__VA_ARGS__, , BRISOLT_GAP_U4, BRISOLT_GAP_U3, BRISOLT_GAP_U2, \
                     BRISOLT_GAP_U1, )                                              \
    (__VA_ARGS__)
#endif
