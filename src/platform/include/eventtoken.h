// The token an event registration returns, which removes the handler again.
#pragma once

#include <windows.h>

typedef struct EventRegistrationToken {
    INT64 value;
} EventRegistrationToken;
