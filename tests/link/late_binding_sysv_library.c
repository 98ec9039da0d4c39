/* A library with only a SysV hash table, enough names for many buckets and
   symbol versions, loaded with the late-binding test before
   late_binding_gnu_library.c, which exports one of the same names. The
   versioned name has an older, hidden version beside its default one, which
   its bucket's chain reaches first. */
#include "late_binding_many_names.h"

VELK_SIXTY_FOUR(velk_test_sysv_, 1)
int velk_test_exported_twice(void) { return 1; }
int velk_test_versioned_default(void) { return 2; }
int velk_test_versioned_older(void) { return 1; }
__asm__(".symver velk_test_versioned_default, velk_test_versioned@@VELK_TEST_2");
__asm__(".symver velk_test_versioned_older, velk_test_versioned@VELK_TEST_1");

/* An indirect function, which a library loaded later also defines plainly. */
static int velk_test_indirect_target(void) { return 1; }
static int (*velk_test_indirect_resolver(void))(void) { return velk_test_indirect_target; }
int velk_test_indirect(void) __attribute__((ifunc("velk_test_indirect_resolver")));
