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

   The import runs the module's _init and the PLT, crtbegin's frame_dummy,
   the two constructors of the static C++ runtime (its emergency exception
   pool and its error categories) and PyInit_velk with what it calls in
   src/module/ and the three boundary files named below; the strings it
   reads come from the same files. A change to that path that reaches other
   code still works, and costs memory only: run `scripts/bench --import-only`.
   The cold parts that the compiler splits off (.text.unlikely) stay out. */

SECTIONS
{
  .velk.import.rodata :
  {
    *src/module/*.o(.rodata .rodata.*)
    *src/boundary/once_cell.cpp.o(.rodata .rodata.*)
    *src/boundary/fault_exception.cpp.o(.rodata .rodata.*)
    *src/boundary/pending_error.cpp.o(.rodata .rodata.*)
    *src/functions/sum_as_string.cpp.o(.rodata .rodata.*)
  }
}
INSERT AFTER .rela.plt;

SECTIONS
{
  .velk.import.text :
  {
    *crtbeginS.o(.text .text.*)
    *src/module/*.o(.text .text.[!u]*)
    *src/boundary/once_cell.cpp.o(.text .text.[!u]*)
    *src/boundary/fault_exception.cpp.o(.text .text.[!u]*)
    *src/boundary/pending_error.cpp.o(.text .text.[!u]*)
    *libstdc++.a:eh_alloc.o(.text.startup .text.startup.*)
    *libstdc++.a:system_error.o(.text.startup .text.startup.*)
  }
  . = ALIGN(CONSTANT(MAXPAGESIZE)) + CONSTANT(MAXPAGESIZE);
}
INSERT BEFORE .text;
