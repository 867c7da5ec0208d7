// The Windows Runtime C++ Template Library as far as the product uses it: ComPtr and the
// Callback objects that carry event and completion handlers.
#pragma once

#include <wrl/client.h>
#include <wrl/event.h>
#include <wrl/implements.h>
