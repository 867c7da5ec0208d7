// The multimedia system's declarations that the product uses, as mmsystem.h gives them on Windows.
#pragma once

#include <timeapi.h>
