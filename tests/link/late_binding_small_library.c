/* Built twice, as a library whose GNU hash table has a single bloom word and
   as one whose SysV hash table has a single bucket. */
#ifndef VELK_SMALL_NAME
#error "the build names the library's one function"
#endif
int VELK_SMALL_NAME(void) { return 3; }
