"""Opening korvane's sphere page in Debian's headless Chromium through Playwright.

Shared by the page tests, the README screenshot and the page benchmark. Playwright never
downloads a browser here: it drives the system's Chromium (`apt-get install chromium-headless-shell`).
Without internet, three.js r128 is answered from a local copy of the unmodified npm file; the page
keeps its own public address and integrity hash, so the check the browser makes is the real one.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The part of the page's three.js address that names the release; the host is not matched.
THREE_PATH = "/three@0.128.0/build/three.min.js"

CHROMIUM_CANDIDATES = (
    "/usr/lib/chromium/chromium-headless-shell",
    "/usr/lib/chromium/chromium",
)

# Software WebGL: without these flags Chromium warns in the page console, and a headed run under
# Xvfb gets no WebGL context at all.
WEBGL_ARGS = ["--enable-unsafe-swiftshader", "--use-angle=swiftshader"]


def find_three_js() -> Path | None:
    """The local three.min.js (r128): $KORVANE_THREE_JS, else shared/vendor/three-r128 beside a parent folder."""
    given = os.environ.get("KORVANE_THREE_JS")
    if given:
        return Path(given) if Path(given).is_file() else None
    for folder in (ROOT, *ROOT.parents):
        candidate = folder / "shared" / "vendor" / "three-r128" / "three.min.js"
        if candidate.is_file():
            return candidate
    return None


def find_chromium() -> str | None:
    """$KORVANE_CHROMIUM, else Debian's headless shell or full browser."""
    given = os.environ.get("KORVANE_CHROMIUM")
    if given:
        return given
    for candidate in CHROMIUM_CANDIDATES:
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("chromium-headless-shell")


def launch(playwright, extra_args=()):
    executable = find_chromium()
    if executable is None:
        raise RuntimeError("no Chromium found: run scripts/bootstrap.sh or set KORVANE_CHROMIUM")
    # A sanitizer runtime preloaded for korvane's own code (scripts/test.sh --sanitize) must not
    # reach the browser: Chromium does not start under it.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    return playwright.chromium.launch(executable_path=executable, args=[*WEBGL_ARGS, *extra_args], env=env)


def serve_three(context, three_js: Path | bytes | None, *, offline: bool = True) -> None:
    """Answers the page's three.js request from `three_js` (a file or the bytes to send; None blocks it).

    With `offline`, every other network request is refused, so nothing leaves the machine.
    """
    body = three_js.read_bytes() if isinstance(three_js, Path) else three_js

    def handle(route):
        url = route.request.url
        if url.startswith(("http://", "https://")) and url.endswith(THREE_PATH):
            if body is None:
                route.abort("internetdisconnected")
            else:
                route.fulfill(status=200, body=body, content_type="application/javascript",
                              headers={"Access-Control-Allow-Origin": "*"})
        elif offline and url.startswith(("http://", "https://", "ws://", "wss://")):
            route.abort("internetdisconnected")
        else:
            route.continue_()  # the file:// page itself and its blob: downloads

    context.route("**/*", handle)


def wait_settled(page, timeout_ms: float = 60_000) -> str:
    """Waits until the page is drawn or has given up; returns "ready" or "error"."""
    page.wait_for_function(
        "['ready', 'error'].includes(document.documentElement.getAttribute('data-state'))", timeout=timeout_ms)
    return page.evaluate("document.documentElement.getAttribute('data-state')")
