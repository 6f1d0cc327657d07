// SPDX-License-Identifier: MIT
#include "ZuSocketVersion.h"

// Gives callers the library's version text, fixed at compile time.
const char *zuSocketVersion()
{
    return ZUSOCKET_VERSION_STR;
}
