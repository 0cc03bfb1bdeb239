"""Keeping an address's secrets out of everything the command line writes.

The commands never put a password into their own messages; this is the second line, for what
the database drivers and other libraries say (their errors, a traceback under --debug): every
stream and report a command writes passes through ``redact``.
"""

from __future__ import annotations

import io
from collections.abc import Sequence
from typing import TextIO

MASK = "***"
# Shorter secrets would turn ordinary words into masks; they rely on the messages' own masking.
_SHORTEST = 4


def redact(text: str, secrets: Sequence[str]) -> str:
    # The longest first, so that a secret holding another is masked whole.
    for secret in sorted((s for s in secrets if len(s) >= _SHORTEST), key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text


class RedactingStream(io.TextIOBase):
    """A text stream that writes to ``stream`` with every secret masked."""

    def __init__(self, stream: TextIO, secrets: Sequence[str]) -> None:
        super().__init__()
        self.stream = stream
        self.secrets = tuple(secrets)

    def write(self, text: str) -> int:
        self.stream.write(redact(text, self.secrets))
        return len(text)

    def flush(self) -> None:
        self.stream.flush()

    def isatty(self) -> bool:
        return self.stream.isatty()

    def fileno(self) -> int:
        return self.stream.fileno()

    def writable(self) -> bool:
        return True

    @property
    def encoding(self) -> str:  # type: ignore[override]
        return self.stream.encoding
