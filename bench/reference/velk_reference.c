/* The least C code that returns what velk.sum_as_string returns on success,
 * with the same binding rules and the same errors written the plain way.
 * It is the yardstick of the benchmark, never part of velk.
 *
 *   sum_as_string     reads each int with PyLong_AsUnsignedLongLong.
 *   sum_as_string_ul  reads with PyLong_AsUnsignedLong and falls back to
 *                     PyLong_AsUnsignedLongLong only when that fails, so that
 *                     values of 2**30 and more (two digits in 3.13) skip the
 *                     long-long slow path while errors stay the same.
 *
 * A conversion TypeError is replaced by a new TypeError "argument 'x': ..."
 * that keeps the original's cause, as velk does. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

static const char out_of_range[] = "out of range integral type conversion attempted";

static int
bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots)
{
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError,
                     "sum_as_string() takes 2 positional arguments but %zd were given", nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        slots[i] = args[i];
    }
    if (kwnames != NULL) {
        Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, i);
            Py_ssize_t size;
            const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
            int slot = -1;
            if (utf8 != NULL && size == 1) {
                if (utf8[0] == 'a') {
                    slot = 0;
                }
                else if (utf8[0] == 'b') {
                    slot = 1;
                }
            }
            if (slot < 0) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError,
                             "sum_as_string() got an unexpected keyword argument '%S'", name);
                return -1;
            }
            if (slots[slot] != NULL) {
                PyErr_Format(PyExc_TypeError,
                             "sum_as_string() got multiple values for argument '%s'", utf8);
                return -1;
            }
            slots[slot] = args[nargs + i];
        }
    }
    if (slots[0] == NULL || slots[1] == NULL) {
        if (slots[0] == NULL && slots[1] == NULL) {
            PyErr_SetString(PyExc_TypeError,
                            "sum_as_string() missing 2 required positional arguments: 'a' and 'b'");
        }
        else {
            PyErr_Format(PyExc_TypeError,
                         "sum_as_string() missing 1 required positional argument: '%s'",
                         slots[0] == NULL ? "a" : "b");
        }
        return -1;
    }
    return 0;
}

/* Replaces a pending exception of exact type TypeError by a new TypeError
 * with the parameter's prefix and the original's cause. */
static void
prefix_type_error(const char *name)
{
    PyObject *original = PyErr_GetRaisedException();
    if (Py_TYPE(original) != (PyTypeObject *)PyExc_TypeError) {
        PyErr_SetRaisedException(original);
        return;
    }
    PyObject *message = PyUnicode_FromFormat("argument '%s': %S", name, original);
    if (message == NULL) {
        Py_DECREF(original);
        return;
    }
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    PyObject *replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, PyException_GetCause(original));
    Py_DECREF(original);
    PyErr_SetRaisedException(replacement);
}

static unsigned long long
read_long_long(PyObject *number)
{
    return PyLong_AsUnsignedLongLong(number);
}

static unsigned long long
read_long_first(PyObject *number)
{
    unsigned long v = PyLong_AsUnsignedLong(number);
    if (v == (unsigned long)-1 && PyErr_Occurred()) {
        /* Negative or too large: the long-long read gives velk's error. */
        PyErr_Clear();
        return PyLong_AsUnsignedLongLong(number);
    }
    return v;
}

/* Returns 0 and stores the value, or -1 with an exception set. */
static inline int
to_uint32(PyObject *obj, const char *name, unsigned long long (*read)(PyObject *),
          unsigned int *out)
{
    unsigned long long v;
    if (PyLong_Check(obj)) {
        v = read(obj);
    }
    else {
        PyObject *index = PyNumber_Index(obj);
        if (index == NULL) {
            prefix_type_error(name);
            return -1;
        }
        v = read(index);
        Py_DECREF(index);
    }
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        return -1;
    }
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, out_of_range);
        return -1;
    }
    *out = (unsigned int)v;
    return 0;
}

static inline PyObject *
sum_common(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           unsigned long long (*read)(PyObject *))
{
    PyObject *slots[2] = {NULL, NULL};
    if (bind(args, nargs, kwnames, slots) < 0) {
        return NULL;
    }
    unsigned int a, b;
    if (to_uint32(slots[0], "a", read, &a) < 0 || to_uint32(slots[1], "b", read, &b) < 0) {
        return NULL;
    }
    unsigned int sum = a + b;
    char digits[10];
    char *first = digits + sizeof digits;
    do {
        *--first = (char)('0' + sum % 10);
        sum /= 10;
    } while (sum != 0);
    return PyUnicode_FromStringAndSize(first, digits + sizeof digits - first);
}

static PyObject *
sum_as_string(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    (void)self;
    return sum_common(args, nargs, kwnames, read_long_long);
}

static PyObject *
sum_as_string_ul(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    (void)self;
    return sum_common(args, nargs, kwnames, read_long_first);
}

static PyMethodDef methods[] = {
    {"sum_as_string", (PyCFunction)(void (*)(void))sum_as_string, METH_FASTCALL | METH_KEYWORDS,
     "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."},
    {"sum_as_string_ul", (PyCFunction)(void (*)(void))sum_as_string_ul,
     METH_FASTCALL | METH_KEYWORDS,
     "sum_as_string_ul(a, b)\n--\n\nThe same, reading with PyLong_AsUnsignedLong first."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "velk_reference", "Reference for the velk benchmark.", -1, methods,
};

PyMODINIT_FUNC
PyInit_velk_reference(void)
{
    return PyModule_Create(&module_def);
}
