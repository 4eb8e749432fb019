# SPDX-License-Identifier: MIT
"""A received datagram: the message with its header and body, or the
reason why the library refused it, and who sent it."""

from __future__ import annotations

from . import _codes, _convert, _ext, _native

__all__ = ["Message", "Refusal"]


class Refusal(_codes.OpenCode):
    """Why the library refused a datagram; :attr:`NOTHING` means accepted."""

    NOTHING = 0
    RECEIVE = 1
    """The system reported a receive error (see :attr:`Message.errno`)."""
    JSON = 2
    """Not one JSON text, or nested too deeply."""
    STRUCTURE = 3
    """A header field is missing or of the wrong type."""
    VERSION = 4
    SOURCE = 5
    """The source is not 36 bytes, or holds a NUL."""
    CIPHER = 6
    """The cipher is neither "none" nor "hmac-sha256"."""
    NO_KEY = 7
    """Signed, and the bus has no key for the cipher."""
    SIGNATURE = 8
    """The signature is malformed or does not verify."""
    REPLAY = 9
    """Already seen inside its age window (see :class:`zorv.ReplayGuard`)."""

    @property
    def text(self) -> str:
        """The library's short English text for the code ("bad signature")."""
        return refusal_text(self)


def refusal_text(code: int) -> str:
    """The library's short text for a refusal code, also for a code that
    this package does not name ("unknown refusal")."""
    code = _convert.integer(code, "code", -(2**31), 2**31 - 1)
    return _convert.py_text(_native.lib.Zorv_refusal_text(code)) or ""


class Message(_ext.MessageBase):
    """One received datagram, as :meth:`zorv.Bus.recv` returns it.

    An accepted message (:attr:`accepted`) has its header fields and its
    body as Python values. A refused one has :attr:`refusal` saying why,
    the header fields None (:attr:`claimed` says which source it claims,
    unverified), and :attr:`log` with what the library logged about it.
    Both have the :attr:`sender` and the :attr:`length`.

    The message keeps its own copy of the datagram's verified texts, which
    the acceptance filter, the standard replies and the replay guard read;
    :meth:`release` (or leaving a ``with`` block) lets it go at once. The
    Python fields stay readable afterwards.

    The body and the targets are turned into Python values (as
    :func:`json.loads` reads the texts that the library verified) when
    they are first read, so that a message that is only counted or passed
    on costs no conversion.
    """

    __slots__ = ()

    @property
    def refusal(self) -> Refusal:
        """Why the library refused the datagram; NOTHING when accepted."""
        return Refusal(self._refusal)

    @property
    def reason(self) -> str:
        """The library's short text for :attr:`refusal`."""
        return refusal_text(self._refusal)

    def dev_type_matches(self, dev_type: str) -> bool:
        """For an is-alive query: whether its "devTypes" concern a device of
        type *dev_type* (no list: every device; "any" wildcards match)."""
        return self._dev_type_matches(_convert.c_text(dev_type, "dev_type"))

    def known_matches(self, addr: str) -> bool:
        """For an is-alive query: whether the asker's known answers ("known",
        "knownAfter"/"knownThrough") leave the device *addr* out, so that it
        need not answer; False for a query without them."""
        return self._known_matches(_convert.c_text(addr, "addr"))

    def targets_match(self, addr: str) -> bool:
        """Whether the targets are empty or hold *addr* byte for byte."""
        return self._targets_match(_convert.c_text(addr, "addr"))

    def __enter__(self) -> "Message":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def __repr__(self) -> str:
        sender = self.sender
        who = f" from {sender[0]} port {sender[1]}" if sender else ""
        if not self.accepted:
            return f"<zorv.Message refused: {self.reason}{who}>"
        return f"<zorv.Message {self.msg_type}/{self.action} source={self.source}{who}>"
