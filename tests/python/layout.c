/* SPDX-License-Identifier: MIT */
/*
 * layout.c - prints the size of every public record and the offset of each
 * of its fields, one "record field offset" line each ("record - size" for
 * the size), for the Python package to check its ctypes records against.
 */
#include <stddef.h>
#include <stdio.h>

#include <zorv.h>

/* Turns the C declarations in zorv.h into text at run time: sizeof and offsetof are evaluated for
   the platform this is built on, so the numbers include its padding and pointer width. The two
   macros print the spelling of their arguments beside the number, and main applies them record by
   record, the size line before the field lines. No record is created and no library function is
   called. */
#define SIZE(type) printf("%s - %zu\n", #type, sizeof(type))
/* The field must exist under this name or the build stops, so a renamed or removed member is
   noticed here. An added one has no line until it is listed in main. */
#define FIELD(type, field) printf("%s %s %zu\n", #type, #field, offsetof(type, field))

int main(void)
{
    SIZE(Zorv_security_t);
    FIELD(Zorv_security_t, cipher);
    FIELD(Zorv_security_t, key);

    SIZE(Zorv_businfo_t);
    FIELD(Zorv_businfo_t, sfd);
    FIELD(Zorv_businfo_t, addr);
    FIELD(Zorv_businfo_t, addrlen);
    FIELD(Zorv_businfo_t, hops);
    FIELD(Zorv_businfo_t, securities);
    FIELD(Zorv_businfo_t, securities_nb);

    SIZE(Zorv_devinfo_t);
    FIELD(Zorv_devinfo_t, addr);
    FIELD(Zorv_devinfo_t, devType);
    FIELD(Zorv_devinfo_t, alivemax);
    FIELD(Zorv_devinfo_t, vendorId);
    FIELD(Zorv_devinfo_t, productId);
    FIELD(Zorv_devinfo_t, version);
    FIELD(Zorv_devinfo_t, parent);
    FIELD(Zorv_devinfo_t, url);
    FIELD(Zorv_devinfo_t, unsupportedMethods);
    FIELD(Zorv_devinfo_t, unsupportedNotifications);
    FIELD(Zorv_devinfo_t, supportedCiphers);
    FIELD(Zorv_devinfo_t, enabledCiphers);
    FIELD(Zorv_devinfo_t, sendCipher);
    FIELD(Zorv_devinfo_t, timestampAge);

    SIZE(Zorv_replay_t);
    FIELD(Zorv_replay_t, count);
    FIELD(Zorv_replay_t, reserved);
    FIELD(Zorv_replay_t, floor);
    FIELD(Zorv_replay_t, entries);
    /* The tag is spelled with its keyword, so the printed record name holds a space, as in "struct
       Zorv_replay_entry - " before the size. */
    SIZE(struct Zorv_replay_entry);
    FIELD(struct Zorv_replay_entry, timestamp);
    FIELD(struct Zorv_replay_entry, digest);

    SIZE(Zorv_answers_t);
    FIELD(Zorv_answers_t, alive_due);
    FIELD(Zorv_answers_t, reserved);

    SIZE(Zorv_join_options_t);
    FIELD(Zorv_join_options_t, group);
    FIELD(Zorv_join_options_t, port);
    FIELD(Zorv_join_options_t, ifname);
    FIELD(Zorv_join_options_t, hops);
    FIELD(Zorv_join_options_t, loop);
    FIELD(Zorv_join_options_t, securities);
    FIELD(Zorv_join_options_t, securities_nb);
    FIELD(Zorv_join_options_t, reserved_u32);
    FIELD(Zorv_join_options_t, reserved);
    return 0;
}
