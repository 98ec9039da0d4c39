# sum_as_string written the ordinary Cython way, as a peer for the benchmark.
def sum_as_string(unsigned int a, unsigned int b):
    """Formats the sum of two numbers as string."""
    cdef unsigned int s = a + b
    return f"{s}"
