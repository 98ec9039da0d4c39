/* A library with only a GNU hash table and symbol versions: the versioned
   name has an older, hidden version beside its default one. */
int velk_test_gnu_hashed(void) { return 2; }
int velk_test_exported_twice(void) { return 2; }
int velk_test_versioned_older(void) { return 1; }
int velk_test_versioned_default(void) { return 2; }
__asm__(".symver velk_test_versioned_older, velk_test_versioned@VELK_TEST_1");
__asm__(".symver velk_test_versioned_default, velk_test_versioned@@VELK_TEST_2");
