/* SPDX-License-Identifier: MIT */
/*
 * device.c - a minimal device on a zorv bus, in plain C99.
 *
 * It joins the bus, announces itself, answers the standard queries and the
 * is-alive query, and announces itself again every alive period:
 *
 *   device [--group ADDR] [--port PORT] [--addr ADDRESS] [--type TYPE]
 *          [--period SECONDS] [--for SECONDS]
 *
 * With --for it stops after that many seconds; otherwise it runs until
 * SIGINT or SIGTERM.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <zorv.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop_requested = 1;
}

static void usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [--group ADDR] [--port PORT] [--addr ADDRESS] [--type TYPE]\n"
            "          [--period SECONDS] [--for SECONDS]\n",
            prog);
}

/* A whole number of seconds from text; false unless it is one. */
static int parse_seconds(const char *text, long *out)
{
    char *end = NULL;
    long value;

    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0)
        return 0;
    *out = value;
    return 1;
}

static time_t now_seconds(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* Says which datagram was refused, why, and who sent it. */
static void report_refusal(const Zorv_msg_t *msg)
{
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE] = "?"; /* an address and its scope */

    if (msg->refusal == Zorv_REFUSED_RECEIVE) {
        fprintf(stderr, "device: receive: %s\n", strerror(msg->sys_errno));
        return;
    }
    getnameinfo((const struct sockaddr *)&msg->sender, msg->senderlen, host, sizeof host, NULL, 0,
                NI_NUMERICHOST);
    fprintf(stderr, "device: refused %lu bytes from %s: %s\n", (unsigned long)msg->length, host,
            Zorv_refusal_text(msg->refusal));
}

int main(int argc, char **argv)
{
    const char *group = "239.255.77.77";
    const char *port = "7477";
    const char *addr = "00000000-0000-4000-8000-00000000d0c1";
    const char *devType = "example.device";
    long period = 30;
    long run_for = 0;
    Zorv_businfo_t bus;
    Zorv_devinfo_t dev;
    struct sigaction sa;
    time_t deadline, next_announce;
    int i;

    for (i = 1; i < argc; i += 2) {
        const char *opt = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : NULL;

        if (arg == NULL) {
            usage(argv[0]);
            return 2;
        }
        if (strcmp(opt, "--group") == 0) {
            group = arg;
        } else if (strcmp(opt, "--port") == 0) {
            port = arg;
        } else if (strcmp(opt, "--addr") == 0) {
            addr = arg;
        } else if (strcmp(opt, "--type") == 0) {
            devType = arg;
        } else if (strcmp(opt, "--period") == 0) {
            if (!parse_seconds(arg, &period) || period == 0 || period > 86400) {
                usage(argv[0]);
                return 2;
            }
        } else if (strcmp(opt, "--for") == 0) {
            if (!parse_seconds(arg, &run_for)) {
                usage(argv[0]);
                return 2;
            }
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (strlen(addr) != Zorv_ADDR_LEN || strchr(devType, '.') == NULL) {
        fprintf(stderr, "device: the address must be %d bytes and the type \"prefix.suffix\"\n",
                Zorv_ADDR_LEN);
        return 2;
    }

    /* Every failure of the library explains itself in one line here. */
    Zorv_error_log = stderr;

    memset(&dev, 0, sizeof dev);
    memcpy(dev.addr, addr, Zorv_ADDR_LEN + 1);
    dev.devType = devType;
    dev.alivemax = (uint32_t)period;
    dev.vendorId = "example";
    dev.productId = "device.c";
    dev.version = "1.0";
    dev.supportedCiphers = Zorv_CIPHER_NONE;
    dev.enabledCiphers = Zorv_CIPHER_NONE;
    dev.sendCipher = Zorv_CIPHER_NONE;
    dev.timestampAge = 0; /* an unsigned bus: nothing to gain from an age check */

    /* The caller's part of the bus record; the join fills the rest. An
     * unsigned bus has no keys. */
    memset(&bus, 0, sizeof bus);
    bus.hops = 1;
    bus.securities = NULL;
    bus.securities_nb = 0;
    if (!Zorv_join_bus(group, port, bus.hops, 1, &bus))
        return 1;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    deadline = run_for > 0 ? now_seconds() + (time_t)run_for : 0;
    next_announce = now_seconds();
    fprintf(stderr, "device: %s (%s) on %s port %s\n", dev.addr, dev.devType, group, port);

    while (!stop_requested) {
        struct pollfd pfd;
        time_t now = now_seconds();
        time_t wake = next_announce;
        int ready;

        if (deadline != 0 && now >= deadline)
            break;
        if (now >= next_announce) {
            if (Zorv_notify_alive(&bus, &dev))
                fprintf(stderr, "device: announced, timeout %lu s\n", 2ul * dev.alivemax);
            next_announce = now + (time_t)period;
            wake = next_announce;
        }
        if (deadline != 0 && deadline < wake)
            wake = deadline;

        pfd.fd = bus.sfd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        ready = poll(&pfd, 1, (int)((wake - now) * 1000 + 1));
        if (ready < 0 && errno != EINTR) {
            perror("device: poll");
            break;
        }
        if (ready > 0 && (pfd.revents & POLLIN)) {
            Zorv_msg_t msg = {0};

            if (!Zorv_read_msg(&bus, &msg)) {
                report_refusal(&msg);
                continue;
            }
            /* The standard requests that concern this device, answered. */
            if (Zorv_reply_standard(&bus, &dev, &msg))
                fprintf(stderr, "device: %s from %s: answered\n", msg.action, msg.source);
            /* The message and every string read from it go together. */
            Zorv_msg_release(&msg);
        }
    }

    close(bus.sfd);
    fprintf(stderr, "device: stopped\n");
    return 0;
}
