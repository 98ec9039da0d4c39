/* A library with only a GNU hash table and enough names for many buckets. */
#include "late_binding_many_names.h"

VELK_SIXTY_FOUR(velk_test_gnu_, 2)
int velk_test_exported_twice(void) { return 2; }
