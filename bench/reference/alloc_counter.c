/* Counts the interpreter's allocations (raw, mem and object domains) by
 * wrapping its allocators, so that the benchmark can show how many blocks a
 * call asks for. Only a benchmark helper. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyMemAllocatorEx inner;
    unsigned long long count;
} Wrapped;

/* Static because the interpreter keeps a pointer to each element as its hook's ctx after start()
   returns. */
static Wrapped domains[3];
static int installed;
/* Added to a domain's count on each request: 1 between start() and stop(), else 0, so the hooks
   need no branch. */
static int counting;

static void *
counted_malloc(void *ctx, size_t size)
{
    Wrapped *w = ctx;
    w->count += (unsigned long long)counting;
    return w->inner.malloc(w->inner.ctx, size);
}

static void *
counted_calloc(void *ctx, size_t nelem, size_t elsize)
{
    Wrapped *w = ctx;
    w->count += (unsigned long long)counting;
    return w->inner.calloc(w->inner.ctx, nelem, elsize);
}

static void *
counted_realloc(void *ctx, void *ptr, size_t size)
{
    Wrapped *w = ctx;
    w->count += (unsigned long long)counting;
    return w->inner.realloc(w->inner.ctx, ptr, size);
}

static void
counted_free(void *ctx, void *ptr)
{
    Wrapped *w = ctx;
    w->inner.free(w->inner.ctx, ptr);
}

static PyObject *
start(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    /* Hooks stay in place after stop(). Wrapping again would save a hook as its own inner
       allocator, and the first request would recurse without end. */
    if (!installed) {
        static const PyMemAllocatorDomain which[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                      PYMEM_DOMAIN_OBJ};
        for (int i = 0; i < 3; i++) {
            /* The real allocator must be saved before the hook goes in, since the hook forwards
               through it from the first request. */
            PyMem_GetAllocator(which[i], &domains[i].inner);
            PyMemAllocatorEx hook = {&domains[i], counted_malloc, counted_calloc,
                                     counted_realloc, counted_free};
            /* The interpreter copies the struct, so a local one is enough. */
            PyMem_SetAllocator(which[i], &hook);
        }
        installed = 1;
    }
    for (int i = 0; i < 3; i++) {
        domains[i].count = 0;
    }
    counting = 1;
    Py_RETURN_NONE;
}

/* Stops counting; returns the number of allocation requests since start(). */
static PyObject *
stop(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    /* Cleared before the result is built, so that the int's own allocation is not counted. */
    counting = 0;
    /* A request that pymalloc hands on to the raw allocator, as it does above 512 bytes, counts in
       both domains. */
    return PyLong_FromUnsignedLongLong(domains[0].count + domains[1].count + domains[2].count);
}

static PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, "Starts counting allocation requests."},
    {"stop", stop, METH_NOARGS, "Stops counting and returns the count."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "alloc_counter", "Allocation counter for the benchmark.", -1, methods,
};

PyMODINIT_FUNC
PyInit_alloc_counter(void)
{
    return PyModule_Create(&module_def);
}
