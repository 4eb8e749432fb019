/* SPDX-License-Identifier: MIT */
/*
 * _ext.c - the compiled half of the Python package: the bus's sends and
 * receives on the library's view path, and the received message as a
 * Python object.
 *
 * A datagram is read into the bus's own buffer as a view; the message
 * keeps one copy of the view's strings (its header, targets and body
 * texts), so that the library's view routines (acceptance, replies, the
 * replay guard) work on it later, and the body becomes Python values
 * only when it is read, as json.loads reads it (_body.c, or the json
 * module's own scanner for what that leaves). A send writes the body's
 * text as json.dumps does.
 *
 * The library is the one that the package loaded (zorv._native, which
 * honours ZORV_LIBRARY): bind() takes its handle and looks the routines
 * up there, so that this module neither links against a library of its
 * own choosing nor loads a second copy. The records that the routines
 * take (bus, device, answers, replay guard) are the package's ctypes
 * records, passed by address; their layouts are tested against the
 * header.
 *
 * Waits happen here, with the GIL released, in poll() on the socket and
 * on a wake-up descriptor, so that close() and stop() from another
 * thread or a signal handler end a wait at once, and Ctrl-C raises
 * KeyboardInterrupt.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "_body.h"
#include "zorv.h"

/* ---- The library's routines, looked up in the package's handle -------- */

#define ZORV_ROUTINES(X)                                                                           \
    X(Zorv_read_view)                                                                              \
    X(Zorv_send_text)                                                                              \
    X(Zorv_view_targets_match)                                                                     \
    X(Zorv_view_aliveTimeout)                                                                      \
    X(Zorv_view_isAliveDevType_match)                                                              \
    X(Zorv_view_isAliveKnown_match)                                                                \
    X(Zorv_accept_view)                                                                            \
    X(Zorv_replay_check_view)                                                                      \
    X(Zorv_announce)                                                                               \
    X(Zorv_goodbye)                                                                                \
    X(Zorv_reply)                                                                                  \
    X(Zorv_reply_view)                                                                             \
    X(Zorv_answer_view)                                                                            \
    X(Zorv_answers_send_due)                                                                       \
    X(Zorv_refusal_text)                                                                           \
    X(Zorv_set_logger)

#define DECLARE(name) static __typeof__(&name) p_##name;
ZORV_ROUTINES(DECLARE)
#undef DECLARE

static int bound;

/* The message class (zorv.Message, a subclass of MessageBase) that reads
 * make, and the json module's scanner for the body texts that _body.c
 * leaves to it. */
static PyTypeObject *message_class;
static PyObject *scan_once;
static PyObject *json_loads;
/* The Python side of the library's log lines: sink(level, code, line). */
static PyObject *log_sink;
/* The code of the last failure that the library logged on this thread. */
static _Thread_local int logged_code;

/* A receive buffer takes any datagram, and a rewrite of it has room. */
#define BUFFER_SIZE (2 * 65536)

static int check_bound(void)
{
    if (!bound) {
        PyErr_SetString(PyExc_RuntimeError, "zorv._ext is not bound to the library");
        return -1;
    }
    return 0;
}

static void *address_of(PyObject *value)
{
    void *p = PyLong_AsVoidPtr(value);
    if (p == NULL && !PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "zorv: a record address is NULL");
    return p;
}

/* ---- Clocks and waits -------------------------------------------------- */

static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- The received message ---------------------------------------------- */

typedef struct {
    PyObject_HEAD PyObject *version;
    PyObject *source;
    PyObject *msg_type;
    PyObject *dev_type;
    PyObject *action;
    PyObject *cipher;
    PyObject *signature;
    PyObject *claimed;
    PyObject *log;
    long long timestamp;
    unsigned int cipher_flag;
    unsigned int flags;
    int refusal;
    int sys_errno;
    Py_ssize_t length;
    Py_ssize_t targets_count;
    /* Read on first use; NULL until then. */
    PyObject *body;
    PyObject *targets;
    PyObject *sender;
    int has_body;
    /* The copy of the view's strings, and the view pointing into it; NULL
     * for a refused message and once released. */
    char *block;
    Zorv_view_t view;
} MessageObject;

static PyObject *text_or_none(const char *s)
{
    if (s == NULL)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s, (Py_ssize_t)strlen(s), "surrogateescape");
}

/* The header fields of one sender repeat from message to message: each
 * field keeps its last ASCII text, given again while the bytes are the
 * same, instead of a new str for every message. Under the GIL. */
enum { CACHED_FIELDS = 6 };
static PyObject *field_cache[CACHED_FIELDS];

static PyObject *field_text(int field, const char *s)
{
    if (s == NULL)
        Py_RETURN_NONE;
    size_t n = strlen(s);
    PyObject *last = field_cache[field];
    if (last != NULL && (size_t)PyUnicode_GET_LENGTH(last) == n &&
        memcmp(PyUnicode_1BYTE_DATA(last), s, n) == 0) {
        Py_INCREF(last);
        return last;
    }
    PyObject *text = PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, "surrogateescape");
    if (text != NULL && PyUnicode_IS_ASCII(text)) {
        Py_INCREF(text);
        Py_XSETREF(field_cache[field], text);
    }
    return text;
}

/* Copies the strings of an accepted view out of the read buffer: one block
 * from the first to the end of the last, the view's pointers moved into it. */
static int copy_view(MessageObject *m, const Zorv_view_t *view)
{
    const char *starts[9] = {view->version,   view->source,  view->devType,
                             view->msgType,   view->action,  view->cipher,
                             view->signature, view->targets, view->body};
    size_t ends[9];
    const char *low = NULL;
    const char *high = NULL;
    for (int i = 0; i < 9; i++) {
        if (starts[i] == NULL)
            continue;
        size_t n = i == 7 ? view->targets_length : i == 8 ? view->body_length : strlen(starts[i]);
        ends[i] = n + 1;
        if (low == NULL || starts[i] < low)
            low = starts[i];
        if (high == NULL || starts[i] + ends[i] > high)
            high = starts[i] + ends[i];
    }
    m->view = *view;
    if (low == NULL)
        return 0;
    size_t span = (size_t)(high - low);
    m->block = PyMem_Malloc(span);
    if (m->block == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(m->block, low, span);
    const char **fields[9] = {&m->view.version,   &m->view.source,  &m->view.devType,
                              &m->view.msgType,   &m->view.action,  &m->view.cipher,
                              &m->view.signature, &m->view.targets, &m->view.body};
    for (int i = 0; i < 9; i++) {
        if (starts[i] != NULL)
            *fields[i] = m->block + (starts[i] - low);
    }
    return 0;
}

static PyObject *make_message(const Zorv_view_t *view, int accepted)
{
    MessageObject *m = (MessageObject *)message_class->tp_alloc(message_class, 0);
    if (m == NULL)
        return NULL;
    m->timestamp = (long long)view->timestamp;
    m->cipher_flag = view->cipher_flag;
    m->flags = view->flags;
    m->refusal = view->refusal;
    m->sys_errno = view->sys_errno;
    m->length = (Py_ssize_t)view->length;
    m->targets_count = (Py_ssize_t)view->targets_count;
    memcpy(&m->view.sender, &view->sender, sizeof view->sender);
    m->view.senderlen = view->senderlen;
    m->log = PyTuple_New(0);
    if (m->log == NULL)
        goto fail;
    if (!accepted) {
        m->view.refusal = view->refusal;
        for (int i = 0; i < 7; i++)
            Py_INCREF(Py_None);
        m->version = m->source = m->msg_type = m->dev_type = Py_None;
        m->action = m->cipher = m->signature = Py_None;
        m->claimed = view->claimed[0] ? text_or_none(view->claimed) : (Py_INCREF(Py_None), Py_None);
        if (m->claimed == NULL)
            goto fail;
        /* A refused message has neither body nor targets. */
        m->targets = PyList_New(0);
        if (m->targets == NULL)
            goto fail;
        return (PyObject *)m;
    }
    if (copy_view(m, view) < 0)
        goto fail;
    if ((m->version = field_text(0, m->view.version)) == NULL ||
        (m->source = field_text(1, m->view.source)) == NULL ||
        (m->msg_type = field_text(2, m->view.msgType)) == NULL ||
        (m->dev_type = field_text(3, m->view.devType)) == NULL ||
        (m->action = field_text(4, m->view.action)) == NULL ||
        (m->cipher = field_text(5, m->view.cipher)) == NULL)
        goto fail;
    Py_INCREF(m->source);
    m->claimed = m->source;
    m->has_body = m->view.body != NULL;
    return (PyObject *)m;
fail:
    Py_DECREF(m);
    return NULL;
}

/* The Python value of a JSON text that the library verified. */
static PyObject *json_value(const char *text, size_t length)
{
    PyObject *fast = body_read(text, length);
    if (fast != NULL || PyErr_Occurred())
        return fast;
    PyObject *s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, "surrogateescape");
    if (s == NULL)
        return NULL;
    PyObject *zero = PyLong_FromLong(0);
    PyObject *found = zero == NULL ? NULL : PyObject_CallFunctionObjArgs(scan_once, s, zero, NULL);
    Py_XDECREF(zero);
    PyObject *value = NULL;
    if (found != NULL && PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 2 &&
        PyLong_AsSsize_t(PyTuple_GET_ITEM(found, 1)) == PyUnicode_GET_LENGTH(s)) {
        value = PyTuple_GET_ITEM(found, 0);
        Py_INCREF(value);
    } else {
        /* Not a bare value from its first byte to its last (white space
         * around it): json.loads itself, which gives the same values. */
        PyErr_Clear();
        value = PyObject_CallOneArg(json_loads, s);
    }
    Py_XDECREF(found);
    Py_DECREF(s);
    return value;
}

static int read_texts(MessageObject *m)
{
    if (m->targets == NULL) {
        if (m->view.targets == NULL)
            m->targets = PyList_New(0);
        else
            m->targets = json_value(m->view.targets, m->view.targets_length);
        if (m->targets == NULL)
            return -1;
    }
    if (m->body == NULL && m->has_body) {
        m->body = json_value(m->view.body, m->view.body_length);
        if (m->body == NULL)
            return -1;
    }
    return 0;
}

static PyObject *message_get_body(MessageObject *m, void *closure)
{
    (void)closure;
    if (m->body == NULL) {
        if (!m->has_body)
            Py_RETURN_NONE;
        if (m->block == NULL)
            Py_RETURN_NONE;
        m->body = json_value(m->view.body, m->view.body_length);
        if (m->body == NULL)
            return NULL;
    }
    Py_INCREF(m->body);
    return m->body;
}

/* The signature, made a str only when read (or released). */
static PyObject *message_get_signature(MessageObject *m, void *closure)
{
    (void)closure;
    if (m->signature == NULL) {
        m->signature = text_or_none(m->block != NULL ? m->view.signature : NULL);
        if (m->signature == NULL)
            return NULL;
    }
    Py_INCREF(m->signature);
    return m->signature;
}

/* The body's JSON text as the library verified it, made a str each time. */
static PyObject *message_get_body_text(MessageObject *m, void *closure)
{
    (void)closure;
    if (!m->has_body)
        Py_RETURN_NONE;
    if (m->block == NULL) {
        PyErr_SetString(PyExc_ValueError, "the message has been released");
        return NULL;
    }
    return PyUnicode_DecodeUTF8(m->view.body, (Py_ssize_t)m->view.body_length, "surrogateescape");
}

static PyObject *message_get_has_body(MessageObject *m, void *closure)
{
    (void)closure;
    return PyBool_FromLong(m->has_body);
}

static PyObject *message_get_targets(MessageObject *m, void *closure)
{
    (void)closure;
    if (m->targets == NULL && read_texts(m) < 0)
        return NULL;
    Py_INCREF(m->targets);
    return m->targets;
}

static PyObject *message_get_accepted(MessageObject *m, void *closure)
{
    (void)closure;
    return PyBool_FromLong(m->refusal == Zorv_REFUSED_NOTHING);
}

static PyObject *message_get_released(MessageObject *m, void *closure)
{
    (void)closure;
    return PyBool_FromLong(m->block == NULL);
}

static PyObject *sockaddr_value(const struct sockaddr_storage *ss, socklen_t len)
{
    char host[INET6_ADDRSTRLEN + 16];
    if (ss->ss_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)ss;
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return Py_BuildValue("(si)", host, (int)ntohs(in->sin_port));
    }
    if (ss->ss_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)ss;
        inet_ntop(AF_INET6, &in6->sin6_addr, host, INET6_ADDRSTRLEN);
        if (in6->sin6_scope_id != 0) {
            size_t n = strlen(host);
            snprintf(host + n, sizeof host - n, "%%%u", (unsigned)in6->sin6_scope_id);
        }
        return Py_BuildValue("(si)", host, (int)ntohs(in6->sin6_port));
    }
    Py_RETURN_NONE;
}

static PyObject *message_get_sender(MessageObject *m, void *closure)
{
    (void)closure;
    if (m->sender == NULL) {
        m->sender = m->view.senderlen ? sockaddr_value(&m->view.sender, m->view.senderlen)
                                      : (Py_INCREF(Py_None), Py_None);
        if (m->sender == NULL)
            return NULL;
    }
    Py_INCREF(m->sender);
    return m->sender;
}

/* The view of an accepted message that is not released; NULL with an
 * exception otherwise, naming what. */
static Zorv_view_t *live_view(MessageObject *m, const char *what)
{
    if (m->version == Py_None) {
        const char *reason = bound ? p_Zorv_refusal_text(m->refusal) : "refused";
        PyErr_Format(PyExc_ValueError, "%s() needs an accepted message, not one refused (%s)", what,
                     reason);
        return NULL;
    }
    if (m->block == NULL) {
        PyErr_SetString(PyExc_ValueError, "the message has been released");
        return NULL;
    }
    return &m->view;
}

static PyObject *message_alive_timeout(MessageObject *m, PyObject *unused)
{
    (void)unused;
    Zorv_view_t *view = live_view(m, "alive_timeout");
    if (view == NULL || check_bound() < 0)
        return NULL;
    return PyLong_FromLongLong((long long)p_Zorv_view_aliveTimeout(view));
}

static const char *c_argument(PyObject *arg, const char *what)
{
    if (!PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
        return NULL;
    }
    return PyBytes_AS_STRING(arg);
}

#define VIEW_TEST(fn, routine, what)                                                               \
    static PyObject *fn(MessageObject *m, PyObject *arg)                                           \
    {                                                                                              \
        const char *s = c_argument(arg, "the argument");                                           \
        if (s == NULL)                                                                             \
            return NULL;                                                                           \
        Zorv_view_t *view = live_view(m, what);                                                    \
        if (view == NULL || check_bound() < 0)                                                     \
            return NULL;                                                                           \
        return PyBool_FromLong(routine(view, s));                                                  \
    }
VIEW_TEST(message_dev_type_matches, p_Zorv_view_isAliveDevType_match, "dev_type_matches")
VIEW_TEST(message_known_matches, p_Zorv_view_isAliveKnown_match, "known_matches")
VIEW_TEST(message_targets_match, p_Zorv_view_targets_match, "targets_match")
#undef VIEW_TEST

/* _accept_reason(device address): enum Zorv_accept for the device; a
 * refused or released message concerns no device. */
static PyObject *message_accept_reason(MessageObject *m, PyObject *arg)
{
    const Zorv_devinfo_t *dev = address_of(arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    if (m->refusal != Zorv_REFUSED_NOTHING)
        return PyLong_FromLong(Zorv_ACCEPT_NOT_TARGETED);
    if (live_view(m, "accepts") == NULL)
        return NULL;
    return PyLong_FromLong(p_Zorv_accept_view(dev, &m->view));
}

/* _replay_check(guard address, device address): whether the message is new
 * for the device; a replay becomes refused as one. */
static PyObject *message_replay_check(MessageObject *m, PyObject *args)
{
    PyObject *guard_arg, *dev_arg;
    if (!PyArg_ParseTuple(args, "OO", &guard_arg, &dev_arg))
        return NULL;
    Zorv_replay_t *guard = address_of(guard_arg);
    const Zorv_devinfo_t *dev = guard == NULL ? NULL : address_of(dev_arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    if (m->refusal != Zorv_REFUSED_NOTHING)
        Py_RETURN_FALSE;
    if (live_view(m, "check") == NULL)
        return NULL;
    bool fresh = p_Zorv_replay_check_view(guard, dev, &m->view);
    if (!fresh)
        m->refusal = m->view.refusal ? m->view.refusal : Zorv_REFUSED_REPLAY;
    return PyBool_FromLong(fresh);
}

static PyObject *message_release(MessageObject *m, PyObject *unused)
{
    (void)unused;
    if (m->block != NULL) {
        /* What has not been read yet goes with the copy: read it now. */
        if (read_texts(m) < 0)
            return NULL;
        PyObject *signature = message_get_signature(m, NULL);
        if (signature == NULL)
            return NULL;
        Py_DECREF(signature);
        PyMem_Free(m->block);
        m->block = NULL;
    }
    Py_RETURN_NONE;
}

static int message_traverse(MessageObject *m, visitproc visit, void *arg)
{
    Py_VISIT(m->body);
    Py_VISIT(m->targets);
    Py_VISIT(m->log);
    return 0;
}

static int message_clear(MessageObject *m)
{
    Py_CLEAR(m->body);
    Py_CLEAR(m->targets);
    Py_CLEAR(m->log);
    return 0;
}

static void message_dealloc(MessageObject *m)
{
    PyTypeObject *type = Py_TYPE(m);
    PyObject_GC_UnTrack(m);
    message_clear(m);
    Py_XDECREF(m->version);
    Py_XDECREF(m->source);
    Py_XDECREF(m->msg_type);
    Py_XDECREF(m->dev_type);
    Py_XDECREF(m->action);
    Py_XDECREF(m->cipher);
    Py_XDECREF(m->signature);
    Py_XDECREF(m->claimed);
    Py_XDECREF(m->sender);
    PyMem_Free(m->block);
    type->tp_free(m);
    /* The subclass's own deallocation releases the reference to its
     * class. */
}

static PyObject *message_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    (void)type;
    (void)args;
    (void)kwds;
    PyErr_SetString(PyExc_TypeError, "Message objects come from Bus.recv()");
    return NULL;
}

#define RO(name, kind, field, doc)                                                                 \
    {                                                                                              \
        name, kind, offsetof(MessageObject, field), READONLY, doc                                  \
    }
static PyMemberDef message_members[] = {
    RO("version", T_OBJECT, version, "The header's protocol version; None when refused."),
    RO("source", T_OBJECT, source, "The sender's address, 36 bytes; None when refused."),
    RO("msg_type", T_OBJECT, msg_type, "\"request\", \"reply\" or \"notify\"; None when refused."),
    RO("dev_type", T_OBJECT, dev_type, "The sender's device type; None when refused."),
    RO("action", T_OBJECT, action, "The action; None when refused."),
    RO("cipher", T_OBJECT, cipher, "\"none\" or \"hmac-sha256\"; None when refused."),
    RO("claimed", T_OBJECT, claimed,
       "The source that the datagram claims, also when refused (then unverified); None when "
       "it names none."),
    RO("timestamp", T_LONGLONG, timestamp,
       "The header's time stamp, seconds since the epoch; 0 when absent."),
    RO("cipher_flag", T_UINT, cipher_flag, "The zorv.Cipher code of an accepted message, else 0."),
    RO("length", T_PYSSIZET, length, "Bytes in the datagram."),
    RO("errno", T_INT, sys_errno, "The system's error number of a Refusal.RECEIVE."),
    RO("_refusal", T_INT, refusal, "The refusal code."),
    RO("_flags", T_UINT, flags, "Zorv_VIEW_* flags of the view."),
    {"log", T_OBJECT, offsetof(MessageObject, log), 0,
     "The lines that the library logged while reading the datagram."},
    {NULL, 0, 0, 0, NULL},
};
#undef RO

static PyGetSetDef message_getset[] = {
    {"body", (getter)message_get_body, NULL,
     "The body as Python values (dicts, lists, str, int, float, bool, None); None also when "
     "there is none (see has_body).",
     NULL},
    {"signature", (getter)message_get_signature, NULL,
     "The signature as sent (hex, empty when unsigned); None when refused.", NULL},
    {"body_text", (getter)message_get_body_text, NULL,
     "The body's JSON text as the library verified it (as sent, or written anew in standard "
     "JSON when the datagram held forms beyond it); None when there is none. For a program "
     "that passes bodies on without turning them into Python values.",
     NULL},
    {"has_body", (getter)message_get_has_body, NULL,
     "Whether the message has a \"body\" (which may be JSON null).", NULL},
    {"targets", (getter)message_get_targets, NULL,
     "The addresses that the message is for; empty: every device.", NULL},
    {"sender", (getter)message_get_sender, NULL, "The sender's (host, port).", NULL},
    {"accepted", (getter)message_get_accepted, NULL,
     "True for a well-formed, verified message not refused as a replay.", NULL},
    {"released", (getter)message_get_released, NULL,
     "True once the message's copy of the datagram is gone (always for a refused one).", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyMethodDef message_methods[] = {
    {"alive_timeout", (PyCFunction)message_alive_timeout, METH_NOARGS,
     "alive_timeout() -> int\n\nFor an alive notification: the time (seconds since the epoch) "
     "at which its sender counts as gone, now plus the body's \"timeout\"; 0 when the body has "
     "none."},
    {"_dev_type_matches", (PyCFunction)message_dev_type_matches, METH_O, NULL},
    {"_known_matches", (PyCFunction)message_known_matches, METH_O, NULL},
    {"_targets_match", (PyCFunction)message_targets_match, METH_O, NULL},
    {"_accept_reason", (PyCFunction)message_accept_reason, METH_O, NULL},
    {"_replay_check", (PyCFunction)message_replay_check, METH_VARARGS, NULL},
    {"release", (PyCFunction)message_release, METH_NOARGS,
     "release() -> None\n\nLets the message's copy of the datagram go now rather than when the "
     "Message is collected, after reading its body and targets. Safe to call more than once."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject MessageBaseType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zorv._ext.MessageBase",
    .tp_basicsize = sizeof(MessageObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The received datagram's fields, read by the library's view path.",
    .tp_new = message_new,
    .tp_dealloc = (destructor)message_dealloc,
    .tp_traverse = (traverseproc)message_traverse,
    .tp_clear = (inquiry)message_clear,
    .tp_members = message_members,
    .tp_getset = message_getset,
    .tp_methods = message_methods,
};

/* ---- The bus's port: its socket, buffer, lock and wake-up ------------- */

typedef struct {
    PyObject_HEAD Zorv_businfo_t *bus; /* inside owner, the package's ctypes record */
    PyObject *owner;
    int fd;
    int wake; /* eventfd: readable once close() or stop() was called */
    int closed;
    int stopped;
    PyThread_type_lock lock;
    char *buffer;
    body_text spare; /* a body text's buffer, kept from send to send */
} PortObject;

static void port_lock(PortObject *p)
{
    if (!PyThread_acquire_lock(p->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(p->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

static void port_unlock(PortObject *p) { PyThread_release_lock(p->lock); }

static int port_init(PortObject *p, PyObject *args, PyObject *kwds)
{
    static char *names[] = {"owner", "address", NULL};
    PyObject *owner, *address;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", names, &owner, &address))
        return -1;
    if (p->lock != NULL) {
        PyErr_SetString(PyExc_RuntimeError, "a port is made once");
        return -1;
    }
    p->bus = address_of(address);
    if (p->bus == NULL)
        return -1;
    Py_INCREF(owner);
    p->owner = owner;
    p->fd = p->bus->sfd;
    p->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->wake < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    p->lock = PyThread_allocate_lock();
    p->buffer = PyMem_Malloc(BUFFER_SIZE);
    if (p->lock == NULL || p->buffer == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

static void port_close_fd(PortObject *p)
{
    if (p->fd >= 0) {
        close(p->fd);
        p->fd = -1;
        p->bus->sfd = -1;
    }
}

static void port_dealloc(PortObject *p)
{
    if (p->bus != NULL)
        port_close_fd(p);
    if (p->wake >= 0)
        close(p->wake);
    if (p->lock != NULL)
        PyThread_free_lock(p->lock);
    PyMem_Free(p->buffer);
    body_text_free(&p->spare);
    Py_XDECREF(p->owner);
    Py_TYPE(p)->tp_free((PyObject *)p);
}

static PyObject *port_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    (void)args;
    (void)kwds;
    PortObject *p = (PortObject *)type->tp_alloc(type, 0);
    if (p != NULL) {
        p->fd = -1;
        p->wake = -1;
    }
    return (PyObject *)p;
}

static void wake_all(PortObject *p)
{
    uint64_t one = 1;
    ssize_t n = write(p->wake, &one, sizeof one);
    (void)n; /* a counter already at its top wakes as well */
}

static PyObject *closed_error(void)
{
    PyErr_SetString(PyExc_ValueError, "operation on a closed bus");
    return NULL;
}

/* Waits for events on fd (and the wake-up when watch_wake) for at most
 * wait_ms (-1: without end), without the GIL. -1 with an exception when a
 * signal handler raised; 0 otherwise. */
static int wait_fd(PortObject *p, short events, int watch_wake, int wait_ms)
{
    /* A signal that came before the wait (after the last bytecode ran) has
     * only set Python's flag: it is taken here, not slept through. One that
     * comes between this check and poll() is taken at the next slice: each
     * poll() for a datagram sleeps at most kSliceMs, and the readers wait
     * again. */
    enum { kSliceMs = 200 };
    if (PyErr_CheckSignals() < 0)
        return -1;
    if (events == POLLIN && (wait_ms < 0 || wait_ms > kSliceMs))
        wait_ms = kSliceMs;
    struct pollfd fds[2] = {{p->fd, events, 0}, {p->wake, POLLIN, 0}};
    int r;
    Py_BEGIN_ALLOW_THREADS r = poll(fds, watch_wake ? 2 : 1, wait_ms);
    Py_END_ALLOW_THREADS if (r < 0 && errno == EINTR && PyErr_CheckSignals() < 0) return -1;
    return 0;
}

static int queue_empty(const Zorv_view_t *v)
{
    return v->refusal == Zorv_REFUSED_RECEIVE &&
           (v->sys_errno == EAGAIN || v->sys_errno == EWOULDBLOCK);
}

/* One read of what is queued, under the lock. 1 with *out set when a
 * datagram came (or the system reported an error), 0 when the queue was
 * empty, -1 with an exception. */
static int read_once(PortObject *p, PyObject **out)
{
    Zorv_view_t view;
    memset(&view, 0, sizeof view);
    port_lock(p);
    if (p->closed) {
        port_unlock(p);
        return 0;
    }
    bool accepted = p_Zorv_read_view(p->bus, p->buffer, BUFFER_SIZE, &view);
    if (!accepted && queue_empty(&view)) {
        port_unlock(p);
        return 0;
    }
    *out = make_message(&view, accepted);
    port_unlock(p);
    return *out == NULL ? -1 : 1;
}

/* Sends the owed alive answer when it is due: the milliseconds until it is,
 * -1 when nothing is owed, or -2 with the failure's code in *code. */
static int32_t send_due(PortObject *p, const Zorv_devinfo_t *dev, Zorv_answers_t *answers,
                        int *code)
{
    logged_code = 0;
    port_lock(p);
    int32_t due = p->closed ? -1 : p_Zorv_answers_send_due(p->bus, dev, answers);
    port_unlock(p);
    if (logged_code != 0) {
        *code = logged_code;
        return -2;
    }
    return due;
}

static int parse_device(PyObject *dev_arg, PyObject *answers_arg, const Zorv_devinfo_t **dev,
                        Zorv_answers_t **answers)
{
    *dev = NULL;
    *answers = NULL;
    if (dev_arg == Py_None)
        return 0;
    *dev = address_of(dev_arg);
    if (*dev == NULL)
        return -1;
    *answers = address_of(answers_arg);
    return *answers == NULL ? -1 : 0;
}

/*
 * read(device, answers, timeout_ms, stoppable): the next datagram as a
 * Message; None when timeout_ms (-1: without end) passed; False when the
 * bus was stopped or closed and stoppable; the code of the failure when
 * the alive answer owed by device could not be sent.
 */
static PyObject *port_read(PortObject *p, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "read() takes 4 arguments");
        return NULL;
    }
    PyObject *dev_arg = args[0], *answers_arg = args[1];
    long timeout_arg = PyLong_AsLong(args[2]);
    int stoppable = PyObject_IsTrue(args[3]);
    if ((timeout_arg == -1 || stoppable < 0) && PyErr_Occurred())
        return NULL;
    if (timeout_arg < -1 || timeout_arg > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "read(): a timeout of -1 to 2**31-1 ms");
        return NULL;
    }
    int timeout_ms = (int)timeout_arg;
    const Zorv_devinfo_t *dev;
    Zorv_answers_t *answers;
    if (parse_device(dev_arg, answers_arg, &dev, &answers) < 0 || check_bound() < 0)
        return NULL;
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    /* A plain read that waits when stop() is called returns as if its
     * time had passed; one that begins on a stopped bus waits as usual. */
    int was_stopped = p->stopped;
    for (;;) {
        if (p->closed || (stoppable && p->stopped)) {
            if (stoppable)
                Py_RETURN_FALSE;
            return closed_error();
        }
        if (!was_stopped && p->stopped)
            Py_RETURN_NONE;
        int32_t due = -1;
        if (dev != NULL) {
            int code = 0;
            due = send_due(p, dev, answers, &code);
            if (due == -2)
                return PyLong_FromLong(code);
        }
        PyObject *message = NULL;
        int got = read_once(p, &message);
        if (got != 0)
            return message;
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                Py_RETURN_NONE;
            wait_ms = (int)left;
        }
        if (due >= 0 && (wait_ms < 0 || due < wait_ms))
            wait_ms = due;
        /* A stopped bus keeps its wake-up readable: a plain read that
         * began stopped looks at it no more, and notices a close within a
         * second. */
        int watch_wake = stoppable || !was_stopped;
        if (!watch_wake && (wait_ms < 0 || wait_ms > 1000))
            wait_ms = 1000;
        if (wait_fd(p, POLLIN, watch_wake, wait_ms) < 0)
            return NULL;
    }
}

/* read_now(device, answers): what is queued now, without waiting: a Message,
 * None when nothing is, or the failure code of the owed answer. */
static PyObject *port_read_now(PortObject *p, PyObject *args)
{
    PyObject *dev_arg, *answers_arg;
    if (!PyArg_ParseTuple(args, "OO", &dev_arg, &answers_arg))
        return NULL;
    const Zorv_devinfo_t *dev;
    Zorv_answers_t *answers;
    if (parse_device(dev_arg, answers_arg, &dev, &answers) < 0 || check_bound() < 0)
        return NULL;
    if (p->closed)
        return closed_error();
    if (dev != NULL) {
        int code = 0;
        if (send_due(p, dev, answers, &code) == -2)
            return PyLong_FromLong(code);
    }
    PyObject *message = NULL;
    int got = read_once(p, &message);
    if (got != 0)
        return message;
    Py_RETURN_NONE;
}

static PyObject *port_send_due(PortObject *p, PyObject *args)
{
    PyObject *dev_arg, *answers_arg;
    if (!PyArg_ParseTuple(args, "OO", &dev_arg, &answers_arg))
        return NULL;
    const Zorv_devinfo_t *dev;
    Zorv_answers_t *answers;
    if (parse_device(dev_arg, answers_arg, &dev, &answers) < 0 || check_bound() < 0)
        return NULL;
    if (dev == NULL)
        Py_RETURN_NONE;
    if (p->closed)
        return closed_error();
    int code = 0;
    int32_t due = send_due(p, dev, answers, &code);
    return Py_BuildValue("(ii)", due == -2 ? -1 : (int)due, code);
}

static int full_queue(int code, int sys_errno)
{
    return code == Zorv_ERR_SEND &&
           (sys_errno == EAGAIN || sys_errno == EWOULDBLOCK || sys_errno == ENOBUFS);
}

/* A send tried again while the socket's queue has no room, after a wait
 * for room of at most a second; 100 tries. */
#define SEND_TRIES 100

/* The targets as a NULL-ended array of C strings; the bytes that hold
 * them are kept in *keep. */
static const char **target_array(PyObject *targets, PyObject **keep)
{
    static const char *every[1] = {NULL};
    *keep = NULL;
    if (targets == Py_None)
        return every;
    if (PyUnicode_Check(targets) || PyBytes_Check(targets)) {
        PyErr_Format(PyExc_TypeError, "targets must be a sequence of addresses, not a single %s",
                     Py_TYPE(targets)->tp_name);
        return NULL;
    }
    PyObject *items = PySequence_Fast(targets, "targets must be a sequence of addresses");
    if (items == NULL)
        return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    if (n == 0) {
        Py_DECREF(items);
        return every;
    }
    PyObject *held = PyList_New(0);
    const char **array = PyMem_Malloc(sizeof(char *) * (size_t)(n + 1));
    if (held == NULL || array == NULL) {
        Py_XDECREF(held);
        Py_DECREF(items);
        PyMem_Free(array);
        PyErr_NoMemory();
        return NULL;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *t = PySequence_Fast_GET_ITEM(items, i);
        if (!PyUnicode_Check(t)) {
            PyErr_Format(PyExc_TypeError, "a target must be a str, not %s", Py_TYPE(t)->tp_name);
            goto fail;
        }
        PyObject *data = PyUnicode_AsEncodedString(t, "utf-8", "surrogateescape");
        if (data == NULL)
            goto fail;
        int kept = PyList_Append(held, data);
        Py_DECREF(data);
        if (kept < 0)
            goto fail;
        Py_ssize_t len = PyBytes_GET_SIZE(data);
        if (len != Zorv_ADDR_LEN || strlen(PyBytes_AS_STRING(data)) != (size_t)len) {
            if (strlen(PyBytes_AS_STRING(data)) != (size_t)len)
                PyErr_SetString(PyExc_ValueError, "a target must not hold a NUL character");
            else
                PyErr_Format(PyExc_ValueError, "a target must be %d bytes long, not %zd: %R",
                             Zorv_ADDR_LEN, len, t);
            goto fail;
        }
        array[i] = PyBytes_AS_STRING(data);
    }
    array[n] = NULL;
    Py_DECREF(items);
    *keep = held;
    return array;
fail:
    Py_DECREF(held);
    Py_DECREF(items);
    PyMem_Free(array);
    return NULL;
}

static PyObject *code_result(int code, int sys_errno)
{
    if (code == Zorv_OK)
        Py_RETURN_NONE;
    return Py_BuildValue("(ii)", code, sys_errno);
}

/* Sends one message with the body text (NULL: none), tried again while
 * the socket's queue has no room. None when sent, (code, errno) when not,
 * NULL with an exception. */
static PyObject *send_body(PortObject *p, const Zorv_devinfo_t *dev, const char *msg_type,
                           const char *action, const char *body, size_t body_length,
                           PyObject *targets_arg)
{
    PyObject *keep;
    const char **targets = target_array(targets_arg, &keep);
    if (targets == NULL)
        return NULL;
    int code = Zorv_OK, sys_errno = 0;
    for (int attempt = 0; attempt < SEND_TRIES; attempt++) {
        port_lock(p);
        if (p->closed) {
            port_unlock(p);
            code = -1;
            break;
        }
        sys_errno = 0;
        code = p_Zorv_send_text(p->bus, dev, msg_type, action, body, body_length,
                                (const char *const *)targets, &sys_errno);
        port_unlock(p);
        if (!full_queue(code, sys_errno) || attempt + 1 == SEND_TRIES)
            break;
        if (wait_fd(p, POLLOUT, 0, 1000) < 0) {
            code = -2;
            break;
        }
    }
    if (keep != NULL) {
        Py_DECREF(keep);
        PyMem_Free(targets);
    }
    if (code == -1)
        return closed_error();
    if (code == -2)
        return NULL;
    return code_result(code, sys_errno);
}

static int send_head(PyObject *const *args, Py_ssize_t nargs, const char *name,
                     const Zorv_devinfo_t **dev, const char **msg_type, const char **action)
{
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "%s() takes 5 arguments", name);
        return -1;
    }
    *dev = address_of(args[0]);
    if (*dev == NULL || check_bound() < 0)
        return -1;
    *msg_type = c_argument(args[1], "msg_type");
    *action = *msg_type == NULL ? NULL : c_argument(args[2], "action");
    return *action == NULL ? -1 : 0;
}

/*
 * send(device, msg_type, action, body, targets): sends one message, the
 * body a JSON text (str or bytes; None: no body). None when sent, else
 * (code, errno).
 */
static PyObject *port_send(PortObject *p, PyObject *const *args, Py_ssize_t nargs)
{
    const Zorv_devinfo_t *dev;
    const char *msg_type, *action;
    if (send_head(args, nargs, "send", &dev, &msg_type, &action) < 0)
        return NULL;
    const char *body = NULL;
    Py_ssize_t body_length = 0;
    if (PyUnicode_Check(args[3])) {
        body = PyUnicode_AsUTF8AndSize(args[3], &body_length);
        if (body == NULL)
            return NULL;
    } else if (PyBytes_Check(args[3])) {
        body = PyBytes_AS_STRING(args[3]);
        body_length = PyBytes_GET_SIZE(args[3]);
    } else if (args[3] != Py_None) {
        PyErr_SetString(PyExc_TypeError, "the body text must be str or bytes");
        return NULL;
    }
    return send_body(p, dev, msg_type, action, body, (size_t)body_length, args[4]);
}

/*
 * send_value(device, msg_type, action, body, targets): as send, with the
 * body as Python values, written as json.dumps writes them; False when the
 * json module must write this body (the caller then sends its text).
 */
static PyObject *port_send_value(PortObject *p, PyObject *const *args, Py_ssize_t nargs)
{
    const Zorv_devinfo_t *dev;
    const char *msg_type, *action;
    if (send_head(args, nargs, "send_value", &dev, &msg_type, &action) < 0)
        return NULL;
    /* The port's buffer, taken for this call: another thread's send meanwhile
     * starts one of its own. */
    body_text text = p->spare;
    memset(&p->spare, 0, sizeof p->spare);
    int written = body_write(args[3], &text);
    PyObject *result = written < 0 ? NULL
                       : written == 0
                           ? (Py_INCREF(Py_False), Py_False)
                           : send_body(p, dev, msg_type, action, text.data, text.length, args[4]);
    if (p->spare.data == NULL)
        p->spare = text;
    else
        body_text_free(&text);
    return result;
}

/* One of the coded device routines, tried once more when the socket's
 * queue had no room. */
enum routine { ANNOUNCE, GOODBYE, REPLY };

static PyObject *coded(PortObject *p, enum routine which, const Zorv_devinfo_t *dev,
                       const char *action, const char *target)
{
    int code = Zorv_OK, sys_errno = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        port_lock(p);
        if (p->closed) {
            port_unlock(p);
            return closed_error();
        }
        sys_errno = 0;
        switch (which) {
        case ANNOUNCE:
            code = p_Zorv_announce(p->bus, dev, &sys_errno);
            break;
        case GOODBYE:
            code = p_Zorv_goodbye(p->bus, dev, &sys_errno);
            break;
        case REPLY:
            code = p_Zorv_reply(p->bus, dev, action, target, &sys_errno);
            break;
        }
        port_unlock(p);
        if (attempt > 0 || !full_queue(code, sys_errno))
            break;
        if (wait_fd(p, POLLOUT, 0, 1000) < 0)
            return NULL;
    }
    return code_result(code, sys_errno);
}

static PyObject *port_announce(PortObject *p, PyObject *arg)
{
    const Zorv_devinfo_t *dev = address_of(arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    return coded(p, ANNOUNCE, dev, NULL, NULL);
}

static PyObject *port_goodbye(PortObject *p, PyObject *arg)
{
    const Zorv_devinfo_t *dev = address_of(arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    return coded(p, GOODBYE, dev, NULL, NULL);
}

static PyObject *port_reply(PortObject *p, PyObject *args)
{
    PyObject *dev_arg, *target_arg;
    const char *action;
    if (!PyArg_ParseTuple(args, "OyO", &dev_arg, &action, &target_arg))
        return NULL;
    const Zorv_devinfo_t *dev = address_of(dev_arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    const char *target = NULL;
    if (target_arg != Py_None && (target = c_argument(target_arg, "target")) == NULL)
        return NULL;
    return coded(p, REPLY, dev, action, target);
}

/*
 * answer(device, answers, message): the standard answer to the message,
 * at once (answers None) or within an is-alive query's window. Whether it
 * was handled, or (code, errno) when a reply failed.
 */
static PyObject *port_answer(PortObject *p, PyObject *args)
{
    PyObject *dev_arg, *answers_arg;
    MessageObject *m;
    if (!PyArg_ParseTuple(args, "OOO!", &dev_arg, &answers_arg, &MessageBaseType, &m))
        return NULL;
    const Zorv_devinfo_t *dev = address_of(dev_arg);
    if (dev == NULL || check_bound() < 0)
        return NULL;
    Zorv_answers_t *answers = NULL;
    if (answers_arg != Py_None && (answers = address_of(answers_arg)) == NULL)
        return NULL;
    if (m->refusal != Zorv_REFUSED_NOTHING)
        Py_RETURN_FALSE;
    if (m->block == NULL) {
        PyErr_SetString(PyExc_ValueError, "the message has been released");
        return NULL;
    }
    bool handled = false;
    int sys_errno = 0;
    port_lock(p);
    if (p->closed) {
        port_unlock(p);
        return closed_error();
    }
    int code = answers == NULL
                   ? p_Zorv_reply_view(p->bus, dev, &m->view, &handled, &sys_errno)
                   : p_Zorv_answer_view(p->bus, dev, answers, &m->view, &handled, &sys_errno);
    port_unlock(p);
    if (code != Zorv_OK)
        return Py_BuildValue("(ii)", code, sys_errno);
    return PyBool_FromLong(handled);
}

/* wait_writable(ms): waits until the socket takes a datagram again; True
 * when it does. */
static PyObject *port_wait_writable(PortObject *p, PyObject *arg)
{
    int ms = (int)PyLong_AsLong(arg);
    if (ms == -1 && PyErr_Occurred())
        return NULL;
    if (p->closed)
        return closed_error();
    struct pollfd fd = {p->fd, POLLOUT, 0};
    int r;
    Py_BEGIN_ALLOW_THREADS r = poll(&fd, 1, ms);
    Py_END_ALLOW_THREADS return PyBool_FromLong(r > 0);
}

static PyObject *port_set_keys(PortObject *p, PyObject *args)
{
    PyObject *array;
    unsigned int count;
    if (!PyArg_ParseTuple(args, "OI", &array, &count))
        return NULL;
    Zorv_security_t *securities = array == Py_None ? NULL : address_of(array);
    if (securities == NULL && PyErr_Occurred())
        return NULL;
    port_lock(p);
    p->bus->securities = securities;
    p->bus->securities_nb = count;
    port_unlock(p);
    Py_RETURN_NONE;
}

static PyObject *port_close(PortObject *p, PyObject *unused)
{
    (void)unused;
    if (!p->closed) {
        p->closed = 1;
        wake_all(p);
    }
    /* The descriptor goes once no call is using it. */
    port_lock(p);
    port_close_fd(p);
    port_unlock(p);
    Py_RETURN_NONE;
}

static PyObject *port_stop(PortObject *p, PyObject *unused)
{
    (void)unused;
    if (!p->stopped) {
        p->stopped = 1;
        wake_all(p);
    }
    Py_RETURN_NONE;
}

static PyObject *port_get_closed(PortObject *p, void *closure)
{
    (void)closure;
    return PyBool_FromLong(p->closed);
}

static PyObject *port_get_stopped(PortObject *p, void *closure)
{
    (void)closure;
    return PyBool_FromLong(p->stopped);
}

static PyMethodDef port_methods[] = {
    {"read", (PyCFunction)(void (*)(void))port_read, METH_FASTCALL, NULL},
    {"read_now", (PyCFunction)port_read_now, METH_VARARGS, NULL},
    {"send_due", (PyCFunction)port_send_due, METH_VARARGS, NULL},
    {"send", (PyCFunction)(void (*)(void))port_send, METH_FASTCALL, NULL},
    {"send_value", (PyCFunction)(void (*)(void))port_send_value, METH_FASTCALL, NULL},
    {"announce", (PyCFunction)port_announce, METH_O, NULL},
    {"goodbye", (PyCFunction)port_goodbye, METH_O, NULL},
    {"reply", (PyCFunction)port_reply, METH_VARARGS, NULL},
    {"answer", (PyCFunction)port_answer, METH_VARARGS, NULL},
    {"wait_writable", (PyCFunction)port_wait_writable, METH_O, NULL},
    {"set_keys", (PyCFunction)port_set_keys, METH_VARARGS, NULL},
    {"close", (PyCFunction)port_close, METH_NOARGS, NULL},
    {"stop", (PyCFunction)port_stop, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef port_getset[] = {
    {"closed", (getter)port_get_closed, NULL, NULL, NULL},
    {"stopped", (getter)port_get_stopped, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject PortType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zorv._ext.Port",
    .tp_basicsize = sizeof(PortObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Port(owner, address): the socket of the joined bus whose record is at address "
              "(kept alive by owner), with its receive buffer, lock and wake-up.",
    .tp_new = port_new,
    .tp_init = (initproc)port_init,
    .tp_dealloc = (destructor)port_dealloc,
    .tp_methods = port_methods,
    .tp_getset = port_getset,
};

/* ---- Module functions -------------------------------------------------- */

static void log_line(void *ctx, int level, int code, const char *line)
{
    (void)ctx;
    if (level <= Zorv_LOG_ERR && code != 0)
        logged_code = code;
    PyGILState_STATE gil = PyGILState_Ensure();
    if (log_sink != NULL) {
        /* Nothing may escape into the library. */
        PyObject *r = PyObject_CallFunction(log_sink, "iiy", level, code, line ? line : "");
        if (r == NULL)
            PyErr_Clear();
        Py_XDECREF(r);
    }
    PyGILState_Release(gil);
}

static PyObject *ext_bind(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *handle_arg, *cls, *sink;
    if (!PyArg_ParseTuple(args, "OOO", &handle_arg, &cls, &sink))
        return NULL;
    if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject *)cls, &MessageBaseType)) {
        PyErr_SetString(PyExc_TypeError, "the message class must derive from MessageBase");
        return NULL;
    }
    void *handle = PyLong_AsVoidPtr(handle_arg);
    if (PyErr_Occurred())
        return NULL;
        /* dlsym gives an object pointer; POSIX has it copied into the
         * function pointer. */
#define LOOK_UP(name)                                                                              \
    {                                                                                              \
        void *symbol = dlsym(handle, #name);                                                       \
        memcpy(&p_##name, &symbol, sizeof symbol);                                                 \
    }                                                                                              \
    if (p_##name == NULL) {                                                                        \
        PyErr_SetString(PyExc_ImportError,                                                         \
                        "zorv: the library has no " #name ": it is older than 0.4, which this "    \
                        "package needs");                                                          \
        return NULL;                                                                               \
    }
    ZORV_ROUTINES(LOOK_UP)
#undef LOOK_UP
    Py_INCREF(cls);
    Py_XSETREF(message_class, (PyTypeObject *)cls);
    Py_INCREF(sink);
    Py_XSETREF(log_sink, sink);
    bound = 1;
    p_Zorv_set_logger(log_line, NULL);
    Py_RETURN_NONE;
}

static int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

/* has_long_number(text): whether the JSON text holds a run of 19 digits or
 * more, the only way to write an integer beyond 64 bits. */
static PyObject *ext_has_long_number(PyObject *self, PyObject *arg)
{
    (void)self;
    const unsigned char *s;
    Py_ssize_t n;
    if (PyUnicode_Check(arg)) {
        if (PyUnicode_KIND(arg) != PyUnicode_1BYTE_KIND)
            arg = NULL;
    }
    if (arg != NULL && PyUnicode_Check(arg)) {
        s = PyUnicode_1BYTE_DATA(arg);
        n = PyUnicode_GET_LENGTH(arg);
    } else if (arg != NULL && PyBytes_Check(arg)) {
        s = (const unsigned char *)PyBytes_AS_STRING(arg);
        n = PyBytes_GET_SIZE(arg);
    } else {
        /* Wider characters: let the caller walk the value. */
        Py_RETURN_TRUE;
    }
    /* A run of 19 digits holds one of every 19th byte: only around a
     * digit there is the run measured. */
    for (Py_ssize_t i = 18; i < n; i += 19) {
        if (!is_digit(s[i]))
            continue;
        Py_ssize_t low = i, high = i;
        while (low > 0 && is_digit(s[low - 1]))
            low--;
        while (high + 1 < n && is_digit(s[high + 1]))
            high++;
        if (high - low + 1 >= 19)
            Py_RETURN_TRUE;
        i = high;
    }
    Py_RETURN_FALSE;
}

/* dumps(value): the body text that a send writes for value, or None when it
 * leaves the value to the json module. For the tests. */
static PyObject *ext_dumps(PyObject *self, PyObject *value)
{
    (void)self;
    body_text text = {NULL, 0, 0};
    int written = body_write(value, &text);
    PyObject *r = written < 0    ? NULL
                  : written == 0 ? (Py_INCREF(Py_None), Py_None)
                                 : PyBytes_FromStringAndSize(text.data, (Py_ssize_t)text.length);
    body_text_free(&text);
    return r;
}

/* loads(text): the value of a body text as a received message gives it.
 * For the tests. */
static PyObject *ext_loads(PyObject *self, PyObject *arg)
{
    (void)self;
    if (!PyBytes_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "loads() takes bytes");
        return NULL;
    }
    return json_value(PyBytes_AS_STRING(arg), (size_t)PyBytes_GET_SIZE(arg));
}

static PyMethodDef ext_functions[] = {
    {"dumps", ext_dumps, METH_O, NULL},
    {"loads", ext_loads, METH_O, NULL},
    {"bind", ext_bind, METH_VARARGS,
     "bind(handle, message_class, sink): looks the library's routines up in the dlopen handle, "
     "makes received messages of message_class, and sends the library's log lines to "
     "sink(level, code, line)."},
    {"has_long_number", ext_has_long_number, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef ext_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "zorv._ext",
    .m_doc = "The compiled half of the zorv package: the library's view path.",
    .m_size = -1,
    .m_methods = ext_functions,
};

PyMODINIT_FUNC PyInit__ext(void)
{
    if (PyType_Ready(&MessageBaseType) < 0 || PyType_Ready(&PortType) < 0)
        return NULL;
    PyObject *json = PyImport_ImportModule("json");
    PyObject *scanner = PyImport_ImportModule("json.scanner");
    if (json == NULL || scanner == NULL) {
        Py_XDECREF(json);
        Py_XDECREF(scanner);
        return NULL;
    }
    json_loads = PyObject_GetAttrString(json, "loads");
    PyObject *decoder = PyObject_GetAttrString(json, "_default_decoder");
    PyObject *make = PyObject_GetAttrString(scanner, "make_scanner");
    Py_DECREF(json);
    Py_DECREF(scanner);
    if (json_loads == NULL || decoder == NULL || make == NULL) {
        Py_XDECREF(decoder);
        Py_XDECREF(make);
        return NULL;
    }
    /* The scanner of json.loads, called without its wrapper. */
    scan_once = PyObject_CallOneArg(make, decoder);
    Py_DECREF(decoder);
    Py_DECREF(make);
    if (scan_once == NULL)
        return NULL;
    PyObject *m = PyModule_Create(&ext_module);
    if (m == NULL)
        return NULL;
    Py_INCREF(&MessageBaseType);
    Py_INCREF(&PortType);
    if (PyModule_AddObject(m, "MessageBase", (PyObject *)&MessageBaseType) < 0 ||
        PyModule_AddObject(m, "Port", (PyObject *)&PortType) < 0 ||
        PyModule_AddIntConstant(m, "BUFFER_SIZE", BUFFER_SIZE) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
