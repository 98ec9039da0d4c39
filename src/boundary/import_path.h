#pragma once
#include <Python.h>

// The marks for what `import velk` runs and reads. The kernel maps up to
// 64 kB of a file mapping around each page that is touched (fault-around),
// so one function of the import left among the module's 170 kB of other
// code brings a 64 kB window of it into memory, and one string left among
// the other read-only data brings in that 40 kB mapping. src/link/import_layout.ld
// gathers these sections by name into a few pages of their own, whichever
// file the marked function lives in.
//
// Put VELK_IMPORT_PATH on every function that a successful import runs and
// that the compiler may keep out of line (including the file-local ones an
// optimised build inlines today), and VELK_IMPORT_DATA on the texts it hands
// to the interpreter; a string literal inside a marked function still lands
// in the ordinary read-only data. What only a failed import runs (taking
// the pending exception, the fault exception type) stays unmarked: every
// page of marked code is in memory after every import. A mark that is missing still works, and costs
// memory only: tests/module/test_import_footprint.py counts the module's
// resident pages after an import and fails when any lies in the other code
// or read-only data or when they exceed its budget, and the layout script
// fails the link when PyInit_velk itself lacks its mark.
#define VELK_IMPORT_PATH __attribute__((section(".text.velk.import")))
#define VELK_IMPORT_DATA __attribute__((section(".rodata.velk.import")))
