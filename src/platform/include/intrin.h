// <intrin.h>: the compiler intrinsics that product code uses to ask the processor and the system
// for instruction sets, on GCC's and Clang's own: __cpuidex (CPUID with a subleaf) and _xgetbv
// (callers compile it for the xsave target, as with MinGW-w64's GCC).
#pragma once

#include <cpuid.h>
#include <immintrin.h>
