/* The calling convention that the public header gives the library's functions
 * and the final function on 32-bit Windows: __cdecl, whatever the host's
 * default. tests/CMakeLists.txt compiles this with stdcall as every function's
 * default (GCC's -mrtd, as MSVC's /Gz): a declaration that left the convention
 * to the host's default would then differ from the DLL's and fail an
 * assertion. Building it is the test; nothing here runs. */
#include "PellandraIPC.h"

#define PELLANDRA_IS_CDECL(function, type)                                                         \
    _Static_assert(__builtin_types_compatible_p(__typeof__(&function), type),                      \
                   #function " is __cdecl")

_Static_assert(!__builtin_types_compatible_p(void(__cdecl *)(void), void(__stdcall *)(void)),
               "the compiler tells the two conventions apart");
_Static_assert(__builtin_types_compatible_p(PellandraFinalFunction, void(__cdecl *)(void)),
               "the final function is __cdecl");
PELLANDRA_IS_CDECL(PellandraMessage_SendMessage,
                   unsigned char(__cdecl *)(const PellandraMessage *));
PELLANDRA_IS_CDECL(PellandraMessage_Receiver,
                   void(__cdecl *)(const char *, PellandraFinalFunction));
PELLANDRA_IS_CDECL(PellandraMessage_WaitUntilReceiverGone,
                   unsigned char(__cdecl *)(const char *, unsigned int));
PELLANDRA_IS_CDECL(PellandraMessage_GetTimeValue, unsigned(__cdecl *)(char *, unsigned));
PELLANDRA_IS_CDECL(PellandraMessage_ComputeHashValue,
                   int(__cdecl *)(const PellandraMessage *, char *, unsigned));
PELLANDRA_IS_CDECL(PellandraMessage_GetLastResult, int(__cdecl *)(void));
PELLANDRA_IS_CDECL(PellandraMessage_GetResultText, const char *(__cdecl *)(int));
PELLANDRA_IS_CDECL(PellandraMessage_GetVersion, const char *(__cdecl *)(void));
