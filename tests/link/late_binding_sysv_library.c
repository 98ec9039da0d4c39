/* A library with only a SysV hash table, loaded with the late-binding test
   before late_binding_gnu_library.c, which exports one of the same names. */
int velk_test_sysv_hashed(void) { return 1; }
int velk_test_exported_twice(void) { return 1; }
