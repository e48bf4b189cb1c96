// What the processor offers beyond the instruction set the program is built
// for, each asked once. Loops compiled for more (with the target attribute)
// are taken only where these say so.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
#define KIT_X86_TARGETS 1

inline bool KitCpuHasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

inline bool KitCpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif
