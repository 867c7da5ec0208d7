// Kernel-streaming proxy interfaces: IKsControl (declared in <ks.h>).
#pragma once

#include <ks.h>
