/* Marks the parts of one callgrind run: dump(name) writes the counts since
 * the previous mark as a part of the profile of its own, named `name`, and
 * starts counting afresh, so that one process measures several loops. Only
 * a benchmark helper; outside valgrind it does nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *
dump(PyObject *self, PyObject *name)
{
    (void)self;
    const char *text = PyUnicode_AsUTF8(name);
    if (text == NULL) {
        return NULL;
    }
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"dump", dump, METH_O, "Ends the profile's current part, naming it."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "callgrind_marks", "Parts of a callgrind profile for the benchmark.", -1,
    methods,
};

PyMODINIT_FUNC
PyInit_callgrind_marks(void)
{
    return PyModule_Create(&module_def);
}
