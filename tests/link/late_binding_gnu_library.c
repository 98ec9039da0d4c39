/* A library with only a GNU hash table and enough names for many buckets. */
#include "late_binding_many_names.h"

VELK_SIXTY_FOUR(velk_test_gnu_, 2)
int velk_test_exported_twice(void) { return 2; }
int velk_test_indirect(void) { return 2; }

/* A function whose symbol has no type, as hand-written assembly makes one. */
__asm__(".text\n.globl velk_test_untyped\nvelk_test_untyped:\n"
#if defined(__x86_64__)
        "  movl $4, %eax\n  ret\n"
#elif defined(__aarch64__)
        "  mov w0, #4\n  ret\n"
#endif
);
