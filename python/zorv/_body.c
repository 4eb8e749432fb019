/* SPDX-License-Identifier: MIT */
/*
 * _body.c - a body's JSON text written and read as the json module does
 * (see _body.h). Only exact built-in types are written, so that no Python
 * code runs while writing (no __repr__, no default()): whatever else a
 * body holds goes to the json module, which decides.
 */
#include "_body.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Deeper than any reader takes: the json module then raises, or the
 * library refuses, as without this writer. */
enum { DEEPEST = 64 };

/* Eight bytes at a time: whether a word holds a byte equal to b, or below
 * n (n at most 128). Exact as a yes or no, which is all that is asked. */
#define ONES 0x0101010101010101ULL
#define HIGHS 0x8080808080808080ULL
static uint64_t word_at(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static uint64_t has_below(uint64_t v, unsigned n) { return (v - ONES * n) & ~v & HIGHS; }
static uint64_t has_byte(uint64_t v, unsigned b) { return has_below(v ^ (ONES * b), 1); }

void body_text_free(body_text *text)
{
    PyMem_Free(text->data);
    text->data = NULL;
    text->length = text->size = 0;
}

static int reserve(body_text *t, size_t more)
{
    if (t->size - t->length >= more)
        return 0;
    size_t size = t->size ? t->size : 256;
    while (size - t->length < more) {
        if (size > (size_t)PY_SSIZE_T_MAX / 2) {
            PyErr_NoMemory();
            return -1;
        }
        size *= 2;
    }
    char *data = PyMem_Realloc(t->data, size);
    if (data == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    t->data = data;
    t->size = size;
    return 0;
}

static int put(body_text *t, const char *s, size_t n)
{
    if (n == 0)
        return 0; /* no copy from or to a buffer not made yet */
    if (reserve(t, n) < 0)
        return -1;
    memcpy(t->data + t->length, s, n);
    t->length += n;
    return 0;
}

static const char hex_digits[] = "0123456789abcdef";

/* One character as json.dumps' ASCII escape writes it; room for 12 bytes
 * is reserved. */
static void put_escape(body_text *t, Py_UCS4 c)
{
    char *out = t->data + t->length;
    size_t n = 0;
    out[n++] = '\\';
    switch (c) {
    case '\\':
    case '"':
        out[n++] = (char)c;
        break;
    case '\b':
        out[n++] = 'b';
        break;
    case '\f':
        out[n++] = 'f';
        break;
    case '\n':
        out[n++] = 'n';
        break;
    case '\r':
        out[n++] = 'r';
        break;
    case '\t':
        out[n++] = 't';
        break;
    default:
        if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            Py_UCS4 high = 0xd800 | ((v >> 10) & 0x3ff);
            out[n++] = 'u';
            out[n++] = hex_digits[(high >> 12) & 0xf];
            out[n++] = hex_digits[(high >> 8) & 0xf];
            out[n++] = hex_digits[(high >> 4) & 0xf];
            out[n++] = hex_digits[high & 0xf];
            out[n++] = '\\';
            c = 0xdc00 | (v & 0x3ff);
        }
        out[n++] = 'u';
        out[n++] = hex_digits[(c >> 12) & 0xf];
        out[n++] = hex_digits[(c >> 8) & 0xf];
        out[n++] = hex_digits[(c >> 4) & 0xf];
        out[n++] = hex_digits[c & 0xf];
        break;
    }
    t->length += n;
}

/* Printable ASCII but the quote and the backslash: written as it is. */
static int plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

/* A str: 1 written, 0 for the json module (a surrogate, which its
 * surrogateescape handling decides), -1 with an exception. */
static int write_str(PyObject *s, body_text *t)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    /* The quotes and the characters as they are; escapes ask for more. */
    if (reserve(t, (size_t)n + 2) < 0)
        return -1;
    t->data[t->length++] = '"';
    Py_ssize_t i = 0;
    while (i < n) {
        if (kind == PyUnicode_1BYTE_KIND) {
            /* The runs of plain characters go in one copy, found eight
             * bytes at a time. */
            const Py_UCS1 *bytes = data;
            Py_ssize_t start = i;
            while (n - i >= 8) {
                uint64_t v = word_at((const char *)bytes + i);
                if ((v & HIGHS) | has_below(v, 0x20) | has_byte(v, '"') | has_byte(v, '\\') |
                    has_byte(v, 0x7f))
                    break;
                i += 8;
            }
            while (i < n && plain(bytes[i]))
                i++;
            if (put(t, (const char *)bytes + start, (size_t)(i - start)) < 0)
                return -1;
            if (i == n)
                break;
        }
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (plain(c)) {
            if (reserve(t, 1) < 0)
                return -1;
            t->data[t->length++] = (char)c;
        } else {
            if (c >= 0xd800 && c <= 0xdfff)
                return 0;
            if (reserve(t, 12) < 0)
                return -1;
            put_escape(t, c);
        }
        i++;
    }
    if (reserve(t, 1) < 0)
        return -1;
    t->data[t->length++] = '"';
    return 1;
}

static int write_int(PyObject *v, body_text *t)
{
    char digits[32];
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (value == -1 && PyErr_Occurred())
        return -1;
    unsigned long long u;
    int negative = 0;
    if (overflow == 0) {
        negative = value < 0;
        u = negative ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    } else if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(v);
        if (u == (unsigned long long)-1 && PyErr_Occurred()) {
            /* Beyond 64 bits: the caller's check says so. */
            PyErr_Clear();
            return 0;
        }
    } else {
        return 0;
    }
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative)
        *--p = '-';
    return put(t, p, (size_t)(end - p)) < 0 ? -1 : 1;
}

/*
 * float.__repr__ of a double that a decimal of at most 15 significant
 * digits and 15 places reads back to, between 1e-4 and 1e15, where repr
 * writes no exponent: the fewest places that read back are repr's digits
 * (two decimals of 15 digits never read back to one double, so the
 * shortest is the only one of its length). The digits, the point and at
 * least one place into out; 0 for every other double.
 */
static size_t quick_repr(double d, char *out)
{
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    double a = fabs(d);
    if (!(a >= 1e-4 && a < 1e15))
        return 0;
    for (int k = 0; k <= 15; k++) {
        double scaled = a * powers[k];
        if (scaled >= 1e15)
            return 0;
        /* The product rounds: the decimal is one of three. */
        long long guess = llround(scaled);
        for (long long m = guess - 1; m <= guess + 1; m++) {
            if (m <= 0 || (double)m / powers[k] != a)
                continue;
            char digits[24];
            int n = 0;
            for (long long u = m; u != 0; u /= 10)
                digits[n++] = (char)('0' + u % 10);
            size_t len = 0;
            if (signbit(d))
                out[len++] = '-';
            /* n digits, k of them after the point. */
            if (n <= k) {
                out[len++] = '0';
                out[len++] = '.';
                for (int z = 0; z < k - n; z++)
                    out[len++] = '0';
                for (int i = n - 1; i >= 0; i--)
                    out[len++] = digits[i];
            } else {
                for (int i = n - 1; i >= k; i--)
                    out[len++] = digits[i];
                out[len++] = '.';
                if (k == 0)
                    out[len++] = '0';
                for (int i = k - 1; i >= 0; i--)
                    out[len++] = digits[i];
            }
            return len;
        }
    }
    return 0;
}

static int write_float(PyObject *v, body_text *t)
{
    double d = PyFloat_AS_DOUBLE(v);
    if (!isfinite(d))
        return 0; /* json.dumps' error, allow_nan=False */
    char quick[40];
    size_t n = quick_repr(d, quick);
    if (n != 0)
        return put(t, quick, n) < 0 ? -1 : 1;
    /* float.__repr__, which json.dumps writes. */
    char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, NULL);
    if (text == NULL)
        return -1;
    int r = put(t, text, strlen(text)) < 0 ? -1 : 1;
    PyMem_Free(text);
    return r;
}

static int write_value(PyObject *v, body_text *t, int depth);

static int write_items(PyObject *const *items, Py_ssize_t n, body_text *t, int depth)
{
    if (put(t, "[", 1) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (i > 0 && put(t, ",", 1) < 0)
            return -1;
        int r = write_value(items[i], t, depth + 1);
        if (r <= 0)
            return r;
    }
    return put(t, "]", 1) < 0 ? -1 : 1;
}

static int write_dict(PyObject *v, body_text *t, int depth)
{
    if (put(t, "{", 1) < 0)
        return -1;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    int first = 1;
    while (PyDict_Next(v, &pos, &key, &value)) {
        /* Keys of other types are turned into text by the json module. */
        if (!PyUnicode_CheckExact(key))
            return 0;
        if (!first && put(t, ",", 1) < 0)
            return -1;
        first = 0;
        int r = write_str(key, t);
        if (r <= 0)
            return r;
        if (put(t, ":", 1) < 0)
            return -1;
        r = write_value(value, t, depth + 1);
        if (r <= 0)
            return r;
    }
    return put(t, "}", 1) < 0 ? -1 : 1;
}

static int write_value(PyObject *v, body_text *t, int depth)
{
    if (depth > DEEPEST)
        return 0;
    if (v == Py_None)
        return put(t, "null", 4) < 0 ? -1 : 1;
    if (v == Py_True)
        return put(t, "true", 4) < 0 ? -1 : 1;
    if (v == Py_False)
        return put(t, "false", 5) < 0 ? -1 : 1;
    if (PyUnicode_CheckExact(v))
        return write_str(v, t);
    if (PyLong_CheckExact(v))
        return write_int(v, t);
    if (PyFloat_CheckExact(v))
        return write_float(v, t);
    if (PyDict_CheckExact(v))
        return write_dict(v, t, depth);
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        /* Nothing that runs Python code happens while writing, so the
         * list cannot change under the loop. */
        PyObject *items = PySequence_Fast(v, "");
        if (items == NULL)
            return -1;
        int r =
            write_items(PySequence_Fast_ITEMS(items), PySequence_Fast_GET_SIZE(items), t, depth);
        Py_DECREF(items);
        return r;
    }
    return 0;
}

int body_write(PyObject *value, body_text *text)
{
    text->length = 0;
    return write_value(value, text, 0);
}

/* ---- Reading ------------------------------------------------------------ */

/* The keys of one body repeat (a list of records): the short ASCII ones
 * are kept, by their bytes, and given again. */
enum { KEY_SLOTS = 64, KEY_LONGEST = 32 };

typedef struct {
    const char *p;
    const char *end;
    int fallback; /* something that the json module must read */
    body_text scratch;
    PyObject *keys[KEY_SLOTS];
} reader;

/* memcmp for the few bytes of a key, without the call. */
static int same_bytes(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return 0;
    }
    return 1;
}

static const char *plain_run(const char *p, const char *end)
{
    while (end - p >= 8) {
        uint64_t v = word_at(p);
        if (has_byte(v, '"') | has_byte(v, '\\') | has_below(v, 0x20))
            break;
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20)
        p++;
    return p;
}

static void skip_space(reader *r)
{
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r'))
        r->p++;
}

static PyObject *fall_back(reader *r)
{
    r->fallback = 1;
    return NULL;
}

static int hex4(const char *p, Py_UCS4 *out)
{
    Py_UCS4 v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= (Py_UCS4)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= (Py_UCS4)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= (Py_UCS4)(c - 'A' + 10);
        else
            return -1;
    }
    *out = v;
    return 0;
}

/* A code point as UTF-8, a lone surrogate too (read back with
 * "surrogatepass", as json.loads keeps it). */
static int put_utf8(body_text *t, Py_UCS4 c)
{
    char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (char)(0xc0 | (c >> 6));
        b[1] = (char)(0x80 | (c & 0x3f));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = (char)(0xe0 | (c >> 12));
        b[1] = (char)(0x80 | ((c >> 6) & 0x3f));
        b[2] = (char)(0x80 | (c & 0x3f));
        n = 3;
    } else {
        b[0] = (char)(0xf0 | (c >> 18));
        b[1] = (char)(0x80 | ((c >> 12) & 0x3f));
        b[2] = (char)(0x80 | ((c >> 6) & 0x3f));
        b[3] = (char)(0x80 | (c & 0x3f));
        n = 4;
    }
    return put(t, b, n);
}

/* The string whose opening quote r->p is past. */
static PyObject *read_string(reader *r, int is_key)
{
    const char *start = r->p;
    const char *p = plain_run(start, r->end);
    if (p < r->end && *p == '"') {
        r->p = p + 1;
        size_t n = (size_t)(p - start);
        PyObject **slot = NULL;
        if (is_key && n <= KEY_LONGEST) {
            size_t h = 14695981039346656037ULL;
            for (size_t i = 0; i < n; i++)
                h = (h ^ (unsigned char)start[i]) * 1099511628211ULL;
            slot = &r->keys[h % KEY_SLOTS];
            PyObject *known = *slot;
            if (known != NULL && (size_t)PyUnicode_GET_LENGTH(known) == n &&
                same_bytes((const char *)PyUnicode_1BYTE_DATA(known), start, n)) {
                Py_INCREF(known);
                return known;
            }
        }
        PyObject *s = PyUnicode_DecodeUTF8(start, (Py_ssize_t)n, NULL);
        if (s != NULL && slot != NULL && PyUnicode_IS_ASCII(s)) {
            Py_INCREF(s);
            Py_XSETREF(*slot, s);
        }
        if (s == NULL && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return fall_back(r);
        }
        return s;
    }
    /* Escapes: the string written out as UTF-8 first. */
    body_text *t = &r->scratch;
    t->length = 0;
    if (put(t, start, (size_t)(p - start)) < 0)
        return NULL;
    while (p < r->end && *p != '"') {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20)
            return fall_back(r);
        if (c != '\\') {
            const char *run = p;
            p = plain_run(p, r->end);
            if (put(t, run, (size_t)(p - run)) < 0)
                return NULL;
            continue;
        }
        if (r->end - p < 2)
            return fall_back(r);
        char e = p[1];
        p += 2;
        char single = 0;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            single = e;
            break;
        case 'b':
            single = '\b';
            break;
        case 'f':
            single = '\f';
            break;
        case 'n':
            single = '\n';
            break;
        case 'r':
            single = '\r';
            break;
        case 't':
            single = '\t';
            break;
        case 'u': {
            Py_UCS4 u;
            if (r->end - p < 4 || hex4(p, &u) < 0)
                return fall_back(r);
            p += 4;
            /* A high surrogate followed by a low one is one character. */
            if (u >= 0xd800 && u <= 0xdbff && r->end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                Py_UCS4 low;
                if (hex4(p + 2, &low) == 0 && low >= 0xdc00 && low <= 0xdfff) {
                    u = 0x10000 + (((u - 0xd800) << 10) | (low - 0xdc00));
                    p += 6;
                }
            }
            if (put_utf8(t, u) < 0)
                return NULL;
            continue;
        }
        default:
            return fall_back(r);
        }
        if (put(t, &single, 1) < 0)
            return NULL;
    }
    if (p >= r->end)
        return fall_back(r);
    r->p = p + 1;
    PyObject *s = PyUnicode_DecodeUTF8(t->data, (Py_ssize_t)t->length, "surrogatepass");
    if (s == NULL && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        return fall_back(r);
    }
    return s;
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }

/*
 * A decimal of at most 15 digits with a power of ten of at most 22 either
 * way: both are exact doubles, and one division or multiplication rounds
 * once, to the double that a correct reading gives (float() of the text).
 * False for every other text, which float()'s own reading takes.
 */
static int quick_double(const char *s, double *out)
{
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    int negative = *s == '-';
    if (negative)
        s++;
    uint64_t m = 0;
    int digits = 0, scale = 0;
    for (; is_digit(*s); s++) {
        if (m != 0 || *s != '0')
            digits++;
        m = m * 10 + (uint64_t)(*s - '0');
        if (digits > 15)
            return 0;
    }
    if (*s == '.') {
        for (s++; is_digit(*s); s++) {
            if (m != 0 || *s != '0')
                digits++;
            m = m * 10 + (uint64_t)(*s - '0');
            scale--;
            if (digits > 15)
                return 0;
        }
    }
    if (*s == 'e' || *s == 'E') {
        s++;
        int sign = 1, e = 0;
        if (*s == '+' || *s == '-')
            sign = *s++ == '-' ? -1 : 1;
        for (; is_digit(*s); s++) {
            e = e * 10 + (*s - '0');
            if (e > 400)
                return 0;
        }
        scale += sign * e;
    }
    if (*s != '\0' || scale < -22 || scale > 22)
        return 0;
    double d = (double)m;
    d = scale < 0 ? d / powers[-scale] : d * powers[scale];
    *out = negative ? -d : d;
    return 1;
}

/* A number as json.loads reads it: int() of an integer text, float() of
 * one with a fraction or an exponent. */
static PyObject *read_number(reader *r)
{
    const char *start = r->p;
    const char *p = start;
    if (p < r->end && *p == '-')
        p++;
    if (p < r->end && *p == '0') {
        p++;
    } else if (p < r->end && is_digit(*p)) {
        while (p < r->end && is_digit(*p))
            p++;
    } else {
        return fall_back(r);
    }
    int is_float = 0;
    if (r->end - p >= 2 && *p == '.' && is_digit(p[1])) {
        is_float = 1;
        p++;
        while (p < r->end && is_digit(*p))
            p++;
    }
    if (p < r->end && (*p == 'e' || *p == 'E')) {
        const char *e = p + 1;
        if (e < r->end && (*e == '+' || *e == '-'))
            e++;
        if (e < r->end && is_digit(*e)) {
            is_float = 1;
            p = e;
            while (p < r->end && is_digit(*p))
                p++;
        }
    }
    r->p = p;
    size_t n = (size_t)(p - start);
    char small[64];
    char *text = small;
    if (n >= sizeof small) {
        text = PyMem_Malloc(n + 1);
        if (text == NULL)
            return PyErr_NoMemory();
    }
    memcpy(text, start, n);
    text[n] = '\0';
    PyObject *value;
    double quick;
    if (is_float && quick_double(text, &quick)) {
        value = PyFloat_FromDouble(quick);
    } else if (is_float) {
        double d = PyOS_string_to_double(text, NULL, NULL);
        value = d == -1.0 && PyErr_Occurred() ? NULL : PyFloat_FromDouble(d);
    } else if (n <= 18) {
        /* At most 18 digits: no overflow of 64 bits. */
        long long v = 0;
        for (const char *d = text + (*text == '-'); *d; d++)
            v = v * 10 + (*d - '0');
        value = PyLong_FromLongLong(*text == '-' ? -v : v);
    } else {
        value = PyLong_FromString(text, NULL, 10);
    }
    if (text != small)
        PyMem_Free(text);
    return value;
}

static PyObject *read_value(reader *r, int depth);

static PyObject *read_array(reader *r, int depth)
{
    PyObject *list = PyList_New(0);
    if (list == NULL)
        return NULL;
    skip_space(r);
    if (r->p < r->end && *r->p == ']') {
        r->p++;
        return list;
    }
    for (;;) {
        PyObject *item = read_value(r, depth + 1);
        if (item == NULL || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return NULL;
        }
        Py_DECREF(item);
        skip_space(r);
        if (r->p < r->end && *r->p == ',') {
            r->p++;
            continue;
        }
        if (r->p < r->end && *r->p == ']') {
            r->p++;
            return list;
        }
        Py_DECREF(list);
        return fall_back(r);
    }
}

static PyObject *read_object(reader *r, int depth)
{
    PyObject *dict = PyDict_New();
    if (dict == NULL)
        return NULL;
    skip_space(r);
    if (r->p < r->end && *r->p == '}') {
        r->p++;
        return dict;
    }
    for (;;) {
        skip_space(r);
        PyObject *key = NULL, *value = NULL;
        if (r->p < r->end && *r->p == '"') {
            r->p++;
            key = read_string(r, 1);
        } else {
            fall_back(r);
        }
        if (key != NULL) {
            skip_space(r);
            if (r->p < r->end && *r->p == ':') {
                r->p++;
                value = read_value(r, depth + 1);
            } else {
                fall_back(r);
            }
        }
        if (value == NULL || PyDict_SetItem(dict, key, value) < 0) {
            Py_XDECREF(key);
            Py_XDECREF(value);
            Py_DECREF(dict);
            return NULL;
        }
        Py_DECREF(key);
        Py_DECREF(value);
        skip_space(r);
        if (r->p < r->end && *r->p == ',') {
            r->p++;
            continue;
        }
        if (r->p < r->end && *r->p == '}') {
            r->p++;
            return dict;
        }
        Py_DECREF(dict);
        return fall_back(r);
    }
}

static int word(reader *r, const char *w, size_t n)
{
    if ((size_t)(r->end - r->p) >= n && memcmp(r->p, w, n) == 0) {
        r->p += n;
        return 1;
    }
    return 0;
}

static PyObject *read_value(reader *r, int depth)
{
    if (depth > DEEPEST)
        return fall_back(r);
    skip_space(r);
    if (r->p >= r->end)
        return fall_back(r);
    switch (*r->p) {
    case '{':
        r->p++;
        return read_object(r, depth);
    case '[':
        r->p++;
        return read_array(r, depth);
    case '"':
        r->p++;
        return read_string(r, 0);
    case 't':
        if (word(r, "true", 4))
            Py_RETURN_TRUE;
        break;
    case 'f':
        if (word(r, "false", 5))
            Py_RETURN_FALSE;
        break;
    case 'n':
        if (word(r, "null", 4))
            Py_RETURN_NONE;
        break;
    default:
        return read_number(r);
    }
    return fall_back(r);
}

PyObject *body_read(const char *text, size_t length)
{
    reader r;
    memset(&r, 0, sizeof r);
    r.p = text;
    r.end = text + length;
    PyObject *value = read_value(&r, 0);
    if (value != NULL) {
        skip_space(&r);
        if (r.p != r.end) {
            Py_DECREF(value);
            value = NULL;
            r.fallback = 1;
        }
    }
    body_text_free(&r.scratch);
    for (int i = 0; i < KEY_SLOTS; i++)
        Py_XDECREF(r.keys[i]);
    if (value == NULL && r.fallback && PyErr_Occurred())
        r.fallback = 0; /* a real failure, such as no memory */
    return value;
}
