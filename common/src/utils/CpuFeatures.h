// Questions about the processor that choose a block routine of the hashers. Internal to
// common/src/utils.
//
// Threads: the answers never change while the process runs; any thread may ask.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VELMORA_CPU_X86 1
#endif

namespace util::cpu {

#ifdef VELMORA_CPU_X86
// The SHA extensions (SHA1RNDS4, SHA256RNDS2, ...): CPUID leaf 7 (sub-leaf 0), EBX bit 29,
// read here because not every compiler's __builtin_cpu_supports knows "sha".
// __get_cpuid_count returns false when the CPU has no leaf 7. Only 128-bit registers are
// used, which every x86-64 system saves, so no XCR0 check is needed.
inline bool hasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA) != 0;
}
#else
inline bool hasShaExtensions() { return false; }
#endif

}  // namespace util::cpu
