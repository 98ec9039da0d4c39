// The functions that the module binds at their first call
// (src/link/late_binding.cpp), which this program reaches by the same
// -Wl,--wrap=... as the module: each is found where the loader finds it,
// under its default version, through either kind of hash table, and calls
// through the wraps reach the process's own functions.
#include <Python.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/late_binding.h"

extern "C" int velk_test_sysv_00();
extern "C" int velk_test_gnu_00();
extern "C" int velk_test_small_gnu();
extern "C" int velk_test_small_sysv();
extern "C" int velk_test_linked_high();
extern "C" int velk_test_untyped();
extern "C" int velk_test_never_defined();

VELK_BIND_LATE(int, velk_test_never_defined, (), ())
VELK_BIND_LATE(int, velk_test_small_gnu, (), ())

namespace {

using velk::link::exported_function;

void* loaders_choice(const char* name) { return dlsym(RTLD_DEFAULT, name); }

TEST(LateBinding, FindsEachFunctionWhereTheLoaderDoes) {
  ASSERT_NE(Py_GetVersion(), nullptr);  // the interpreter's library is loaded
  // The module's late-bound functions, and some that the loader binds.
  for (const char* name :
       {"PyCode_Addr2Line", "PyErr_CheckSignals", "PyErr_NewExceptionWithDoc", "PyErr_PrintEx",
        "PyErr_WriteUnraisable", "PyFrame_GetCode", "PyGILState_GetThisThreadState", "PyUnicode_AsEncodedString",
        "PyErr_GetRaisedException", "PyErr_SetRaisedException", "PyErr_SetObject", "PyObject_Str",
        "PyUnicode_AsUTF8AndSize", "Py_IsInitialized", "Py_IsFinalizing", "PyModule_Create2", "__errno_location",
        "getenv", "strerror", "sysconf", "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_once",
        "__pthread_key_create", "pthread_cond_wait", "pthread_cond_broadcast", "malloc"}) {
    ASSERT_NE(loaders_choice(name), nullptr) << name;
    EXPECT_EQ(exported_function(name), loaders_choice(name)) << name;
  }
}

TEST(LateBinding, ReadsBothKindsOfHashTableAndTakesTheFirstObjectsDefinition) {
  // The libraries are loaded.
  ASSERT_EQ(velk_test_sysv_00() + velk_test_gnu_00() + velk_test_small_gnu() + velk_test_small_sysv() +
                velk_test_linked_high() + velk_test_untyped(),
            16);
  // A library loaded below its link address, and a symbol without a type.
  std::vector<std::string> names{"velk_test_small_gnu", "velk_test_small_sysv", "velk_test_exported_twice",
                                 "velk_test_linked_high", "velk_test_untyped"};
  for (const char* library : {"sysv", "gnu"}) {
    for (char tens = '0'; tens < '8'; ++tens) {
      for (char ones = '0'; ones < '8'; ++ones) names.push_back(std::string("velk_test_") + library + "_" + tens + ones);
    }
  }
  for (const std::string& name : names) {
    ASSERT_NE(loaders_choice(name.c_str()), nullptr) << name;
    EXPECT_EQ(exported_function(name.c_str()), loaders_choice(name.c_str())) << name;
  }
  auto* twice = reinterpret_cast<int (*)()>(exported_function("velk_test_exported_twice"));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice(), 1);  // the SysV library's, loaded first
}

TEST(LateBinding, TakesTheDefaultVersionOverAnOlderOne) {
  auto* versioned = reinterpret_cast<int (*)()>(exported_function("velk_test_versioned"));
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(versioned(), 2);
  EXPECT_EQ(reinterpret_cast<void*>(versioned), loaders_choice("velk_test_versioned"));
}

TEST(LateBinding, StopsAtAnIndirectFunctionWhichItCannotResolve) {
  // The first library's indirect function, not the plain one loaded after it.
  EXPECT_EQ(exported_function("velk_test_indirect"), nullptr);
}

TEST(LateBinding, ReadsTheVdsosTablesAtTheirLinkAddresses) {
#if defined(__x86_64__)
  const char* name = "__vdso_clock_gettime";
#else
  const char* name = "__kernel_clock_gettime";
#endif
  void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (vdso == nullptr) GTEST_SKIP() << "no vDSO in this process";
  ASSERT_NE(dlsym(vdso, name), nullptr);
  EXPECT_EQ(exported_function(name), dlsym(vdso, name));
}

TEST(LateBinding, AWrapFindsItsFunctionOnceAndKeepsIt) {
  EXPECT_EQ(bound_velk_test_small_gnu.load(), nullptr);
  EXPECT_EQ(__wrap_velk_test_small_gnu(), 3);
  EXPECT_EQ(reinterpret_cast<void*>(bound_velk_test_small_gnu.load()), loaders_choice("velk_test_small_gnu"));
  EXPECT_EQ(__wrap_velk_test_small_gnu(), 3);
}

TEST(LateBinding, FindsNoFunctionWhereNoneIsExported) {
  EXPECT_EQ(exported_function("velk_test_never_defined"), nullptr);
  EXPECT_EQ(exported_function("velk_test_versioned_older"), nullptr);  // local to its library
  EXPECT_EQ(exported_function("Py_Version"), nullptr);                // data, not a function
  EXPECT_EQ(exported_function(""), nullptr);
}

TEST(LateBinding, WrappedCallsReachTheProcesssFunctions) {
  ASSERT_EQ(setenv("VELK_LATE_BINDING_TEST", "found", 1), 0);
  ASSERT_NE(std::getenv("VELK_LATE_BINDING_TEST"), nullptr);
  EXPECT_STREQ(std::getenv("VELK_LATE_BINDING_TEST"), "found");
  auto* errno_location = reinterpret_cast<int* (*)()>(loaders_choice("__errno_location"));
  errno = EBADF;
  EXPECT_EQ(&errno, errno_location());
  EXPECT_EQ(*errno_location(), EBADF);
  auto* strerror_of = reinterpret_cast<char* (*)(int)>(loaders_choice("strerror"));
  EXPECT_EQ(std::string(std::strerror(EBADF)), std::string(strerror_of(EBADF)));
  EXPECT_EQ(sysconf(_SC_PAGESIZE), getpagesize());
  EXPECT_EQ(Py_IsInitialized(), 0);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(pthread_mutex_lock(&mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
  static int runs = 0;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pthread_once(&once, [] { ++runs; }), 0);
  EXPECT_EQ(runs, 1);
}

TEST(LateBindingDeathTest, AFunctionThatNoObjectExportsEndsTheProcess) {
  EXPECT_EXIT(__wrap_velk_test_never_defined(), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
