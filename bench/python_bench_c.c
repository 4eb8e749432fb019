/* SPDX-License-Identifier: MIT */
/*
 * python_bench_c.c - the C side of bench/python_bench.py, loaded into the
 * same Python process: the same work as the Python package's, through the
 * library's view path directly, timed in C. A body text is sent with
 * Zorv_send_text and read back with Zorv_read_view on a signed bus of its
 * own; the caller gives the bus's group, port and key.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <zorv.h>

struct bench_bus {
    Zorv_businfo_t bus;
    Zorv_security_t security;
    unsigned char key[32];
    Zorv_devinfo_t device;
    char *buffer;
};

enum { BUFFER_SIZE = 2 * 65536 };

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* A signed bus on group and port with the 32-byte key, and a device that
 * sends signed; NULL when it cannot be joined. */
struct bench_bus *bench_open(const char *group, const char *port, const unsigned char *key,
                             const char *addr)
{
    struct bench_bus *b = calloc(1, sizeof *b);
    if (b == NULL)
        return NULL;
    b->buffer = malloc(BUFFER_SIZE);
    memcpy(b->key, key, sizeof b->key);
    b->security.cipher = Zorv_CIPHER_HMAC_SHA256;
    b->security.key = b->key;
    Zorv_join_options_t options;
    memset(&options, 0, sizeof options);
    options.group = group;
    options.port = port;
    options.hops = 1;
    options.loop = 1;
    options.securities = &b->security;
    options.securities_nb = 1;
    int sys_errno = 0;
    if (b->buffer == NULL || Zorv_join(&options, &b->bus, &sys_errno) != Zorv_OK) {
        free(b->buffer);
        free(b);
        return NULL;
    }
    memcpy(b->device.addr, addr, Zorv_ADDR_LEN);
    b->device.devType = "bench.c";
    b->device.alivemax = 60;
    b->device.supportedCiphers = Zorv_CIPHER_HMAC_SHA256;
    b->device.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
    b->device.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    return b;
}

void bench_close(struct bench_bus *b)
{
    if (b == NULL)
        return;
    close(b->bus.sfd);
    free(b->buffer);
    free(b);
}

static int send_one(struct bench_bus *b, const char *body, size_t length,
                    const char *const *targets)
{
    int sys_errno = 0;
    return Zorv_send_text(&b->bus, &b->device, "notify", "alive", body, length, targets,
                          &sys_errno);
}

/* Seconds for n round trips: each body sent to target and read back as a
 * verified view; a negative number when one failed. */
double bench_round_trip(struct bench_bus *b, const char *body, size_t length, const char *target,
                        long n)
{
    const char *targets[2] = {target, NULL};
    Zorv_view_t view;
    memset(&view, 0, sizeof view);
    double start = now_seconds();
    for (long i = 0; i < n; i++) {
        if (send_one(b, body, length, targets) != Zorv_OK ||
            !Zorv_read_view(&b->bus, b->buffer, BUFFER_SIZE, &view))
            return -1.0;
    }
    return now_seconds() - start;
}

/* Seconds for reading n datagrams, batch at a time queued before the clock
 * runs for their reads; a negative number when one failed. */
double bench_receive(struct bench_bus *b, const char *body, size_t length, const char *target,
                     long n, long batch)
{
    const char *targets[2] = {target, NULL};
    Zorv_view_t view;
    memset(&view, 0, sizeof view);
    double took = 0.0;
    for (long done = 0; done < n; done += batch) {
        for (long i = 0; i < batch; i++) {
            if (send_one(b, body, length, targets) != Zorv_OK)
                return -1.0;
        }
        double start = now_seconds();
        for (long i = 0; i < batch; i++) {
            if (!Zorv_read_view(&b->bus, b->buffer, BUFFER_SIZE, &view))
                return -1.0;
        }
        took += now_seconds() - start;
    }
    return took;
}
