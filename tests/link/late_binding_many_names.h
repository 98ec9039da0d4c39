/* Sixty-four functions, named <prefix>00 to <prefix>77, that return `value`:
   enough names to spread over many buckets of a library's hash table. */
#define VELK_ONE(name, value) int name(void) { return value; }
#define VELK_EIGHT(prefix, value)                                                 \
  VELK_ONE(prefix##0, value) VELK_ONE(prefix##1, value) VELK_ONE(prefix##2, value) \
  VELK_ONE(prefix##3, value) VELK_ONE(prefix##4, value) VELK_ONE(prefix##5, value) \
  VELK_ONE(prefix##6, value) VELK_ONE(prefix##7, value)
#define VELK_SIXTY_FOUR(prefix, value)                                                     \
  VELK_EIGHT(prefix##0, value) VELK_EIGHT(prefix##1, value) VELK_EIGHT(prefix##2, value) \
  VELK_EIGHT(prefix##3, value) VELK_EIGHT(prefix##4, value) VELK_EIGHT(prefix##5, value) \
  VELK_EIGHT(prefix##6, value) VELK_EIGHT(prefix##7, value)
