/* Preloaded into a race scenario's interpreter (LD_PRELOAD) to widen the
 * windows in which a thread meets the end of the interpreter: every call of
 * Py_IsFinalizing, which velk makes right after giving up the interpreter
 * lock, returns only after a random pause of up to 15 ms, and the process
 * lingers 20 ms in exit() after the interpreter has been finalized, as a
 * large program's exit handlers make it do. The interpreter reads its own
 * state without this function, so only velk's threads are slowed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static void pause_for(long nanoseconds) {
  struct timespec pause = {0, nanoseconds};
  nanosleep(&pause, NULL);
}

int Py_IsFinalizing(void) {
  static int (*real)(void);
  static __thread uint32_t seed;
  if (real == NULL) real = (int (*)(void))dlsym(RTLD_NEXT, "Py_IsFinalizing");
  int finalizing = real();
  seed = seed * 1103515245u + 12345u + (uint32_t)(uintptr_t)&seed;
  pause_for((long)((seed >> 8) % 15000000u));
  return finalizing;
}

static void linger(void) { pause_for(20000000); }

__attribute__((constructor)) static void linger_at_exit(void) { atexit(linger); }
