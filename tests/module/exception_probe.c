/* A test module that watches object creation through the interpreter's
 * reference tracer: between start() and stop(), it notes every exception
 * instance and every type object that the interpreter creates, however deep
 * in C code they are made and however soon they are dropped. The tracer runs
 * inside the allocation itself, so it only reads the new object's type and
 * copies names; it never calls into Python. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#define KEPT_NAMES 16
#define NAME_SIZE 64

static struct {
    int watching;
    Py_ssize_t exceptions;
    Py_ssize_t types;
    int names;
    char name[KEPT_NAMES][NAME_SIZE];
    PyRefTracer previous;
    void *previous_data;
} seen;

static int
note_creation(PyObject *object, PyRefTracerEvent event, void *data)
{
    (void)data;
    if (event != PyRefTracer_CREATE || !seen.watching) {
        return 0;
    }
    PyTypeObject *type = Py_TYPE(object);
    if (PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS)) {
        seen.exceptions++;
        if (seen.names < KEPT_NAMES) {
            strncpy(seen.name[seen.names], type->tp_name, NAME_SIZE - 1);
            seen.name[seen.names][NAME_SIZE - 1] = '\0';
            seen.names++;
        }
    }
    else if (PyType_FastSubclass(type, Py_TPFLAGS_TYPE_SUBCLASS)) {
        seen.types++;
    }
    return 0;
}

static PyObject *
start(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    memset(&seen, 0, sizeof seen);
    seen.previous = PyRefTracer_GetTracer(&seen.previous_data);
    if (PyRefTracer_SetTracer(note_creation, NULL) < 0) {
        return NULL;
    }
    seen.watching = 1;
    Py_RETURN_NONE;
}

/* Returns (exception instances created, their type names, type objects
 * created) since start(). */
static PyObject *
stop(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    seen.watching = 0;
    if (PyRefTracer_SetTracer(seen.previous, seen.previous_data) < 0) {
        return NULL;
    }
    PyObject *names = PyList_New(0);
    if (names == NULL) {
        return NULL;
    }
    for (int i = 0; i < seen.names; i++) {
        PyObject *name = PyUnicode_FromString(seen.name[i]);
        if (name == NULL || PyList_Append(names, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(names);
            return NULL;
        }
        Py_DECREF(name);
    }
    return Py_BuildValue("nNn", seen.exceptions, names, seen.types);
}

static PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, NULL},
    {"stop", stop, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "exception_probe", NULL, -1, methods,
};

PyMODINIT_FUNC
PyInit_exception_probe(void)
{
    return PyModule_Create(&module);
}
