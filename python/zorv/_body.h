/* SPDX-License-Identifier: MIT */
/*
 * _body.h - a body's JSON text written from Python values, and Python
 * values read from a body text, as the json module does, faster: the
 * text exactly as json.dumps(value, separators=(",", ":"),
 * allow_nan=False) writes it, and the values exactly as json.loads reads
 * them. Each handles the common cases only and says so otherwise, so that
 * the caller falls back on the json module, whose result (or error) is
 * then the answer.
 */
#ifndef ZORV_PYTHON_BODY_H
#define ZORV_PYTHON_BODY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* A growing text; zero it before the first use. */
typedef struct {
    char *data;
    size_t length;
    size_t size;
} body_text;

void body_text_free(body_text *text);

/*
 * Writes value into text (emptied first). 1 when written; 0 when the json
 * module must write it (a type or number that this writer leaves to it,
 * such as a subclass, a non-finite float, an integer beyond 64 bits, a
 * surrogate, or nesting deeper than it goes); -1 with an exception.
 */
int body_write(PyObject *value, body_text *text);

/*
 * The value of a JSON text that the library verified; NULL without an
 * exception when the json module must read it, NULL with one on failure.
 */
PyObject *body_read(const char *text, size_t length);

#endif
