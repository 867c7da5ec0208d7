// Kernel-streaming proxy interfaces: IKsControl (declared in <ks.h>).
#pragma once

#include <ks.h>

// IKsControl's id for __uuidof, kept apart for the Windows build (MinGW-w64 lacks it).
#include <platform/ksproxy_extra.h>
