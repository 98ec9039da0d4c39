/* Added to the linker's default layout (-T with INSERT) for the module.

   The kernel maps up to 64 kB of a file mapping around each page that is
   touched (fault-around), so an import that runs a little code spread over
   the module's 170 kB of code would bring most of it into memory. The code
   and read-only data that an import uses are gathered here instead: the
   import's data beside the ELF headers, which the loader reads anyway, and
   its code with the PLT in a segment of its own. A page of address space
   is left out after that segment, so that the loader maps it on its own
   and fault-around, which never crosses the end of a mapping, stops there.
   The runtime, the unwinder, libbacktrace, the demangler and the call path
   stay in the segments after it, untouched until they are needed.

   velk's own part of the import is what src/boundary/import_path.h marks
   (VELK_IMPORT_PATH, VELK_IMPORT_DATA), gathered by section name wherever
   it is defined. The rest is not velk's and is named here by its object:
   the module's _init and the PLT, crtbegin's frame_dummy, the C library's
   pthread_atfork (a static stub that registers the process token's fork
   handler) and the constructor of the static C++ runtime's error categories. (The
   runtime's emergency exception pool, whose constructor and tunables' names
   are placed here too, stays out of the module: exception objects come from
   src/link/exception_allocation.cpp.) On
   aarch64 also the helper that _init calls (crti's call_weak_fn), and
   libgcc's atomics: GCC calls out to them for every atomic operation, and
   the constructor that picks their instructions (lse-init) runs at load.
   Patterns that match no object of the build change nothing. Guarded
   by tests/module/test_import_footprint.py, which fails when the module's
   resident pages after an import exceed its budget, as they do when the
   import reaches code or data outside these sections. */

SECTIONS
{
  .velk.import.rodata :
  {
    *(.rodata.velk.import)
    *libstdc++.a:eh_alloc.o(.rodata._GLOBAL__sub_I_eh_alloc.cc.*)
  }
}
INSERT AFTER .rela.plt;

SECTIONS
{
  .velk.import.text :
  {
    *crtbeginS.o(.text .text.*)
    *crti.o(.text .text.*)
    *libgcc.a:lse-init.o(.text.startup .text.startup.*)
    *libgcc.a:cas_*.o(.text) *libgcc.a:swp_*.o(.text) *libgcc.a:ldadd_*.o(.text)
    *libgcc.a:ldclr_*.o(.text) *libgcc.a:ldeor_*.o(.text) *libgcc.a:ldset_*.o(.text)
    *(.text.velk.import)
    *libc_nonshared.a:pthread_atfork.oS(.text .text.*)
    *libstdc++.a:eh_alloc.o(.text.startup .text.startup.*)
    *libstdc++.a:system_error.o(.text.startup .text.startup.*)
  }
  . = ALIGN(CONSTANT(MAXPAGESIZE)) + CONSTANT(MAXPAGESIZE);
}
INSERT BEFORE .text;

/* Fails the link when the marks stop working (a renamed section, a header
   that no longer defines them): the import starts in PyInit_velk. */
ASSERT(PyInit_velk >= ADDR(.velk.import.text)
       && PyInit_velk < ADDR(.velk.import.text) + SIZEOF(.velk.import.text)
       && SIZEOF(.velk.import.rodata) > 0,
       "import_layout.ld: PyInit_velk or the import's texts lack the marks of src/boundary/import_path.h")
