"""Chromium (headless, Debian's chromium) loads a page from a local origin
through our HTTP listener, our SOCKS5 listener, and the PAC file of our
admin endpoint; the DOM it dumps must hold the page, and the service must
have routed the request.

Chromium bypasses proxies for loopback origins unless told otherwise:
--proxy-bypass-list="<-loopback>" takes that exception away for a fixed
proxy, but not for a PAC file's answer. So the page also has a name,
PAGE_HOST, that only the service knows: a rule sends it through a raw hop
to the origin. The service refuses every other target off loopback, so
nothing Chromium might fetch on its own leaves the machine."""

import http.server
import os
import shutil
import subprocess
import threading

import pytest

import peers

CHROMIUM = "/usr/bin/chromium"
RUN_TIMEOUT = 90
MARKER = "page served to chromium through corvane"
PAGE = f"<!doctype html><html><head><title>t</title></head><body><p id=m>{MARKER}</p></body></html>".encode()


class _PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = PAGE if self.path.endswith("/page.html") else b"not here"
        self.send_response(200 if body is PAGE else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_origin():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PageHandler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


PAGE_HOST = "page.corvane.test"


def loopback_url(port):
    return f"http://127.0.0.1:{port}/page.html"


def named_url(port):
    return f"http://{PAGE_HOST}:{port}/page.html"


def service(origin_port):
    return f"""version = 1
[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks5"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "page"
uri = "raw://127.0.0.1:{origin_port}"

[[upstream_groups]]
id = "page"
members = ["page"]

[[rules]]
id = "page-by-name"
host_exact = "{PAGE_HOST}"
upstream_group = "page"

# Loopback only: whatever else Chromium asks for is refused.
[[rules]]
id = "loopback-only"
match = {{ not = {{ destination_cidr = "127.0.0.0/8" }} }}
reject = "blocked"

[admin]
bind = "127.0.0.1:0"
"""


def with_pac(origin_port, http_port):
    return (service(origin_port).replace('bind = "127.0.0.1:0"', f'bind = "127.0.0.1:{http_port}"', 1)
            + f'\n[admin.pac]\nproxy = "127.0.0.1:{http_port}"\ndirect_fallback = false\n')


def dump_dom(tmp_path, url, *proxy_flags):
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip(f"{CHROMIUM} is not installed")
    profile = tmp_path / "profile"
    argv = [
        CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--no-pings", "--disable-domain-reliability",
        "--proxy-bypass-list=<-loopback>", *proxy_flags, "--dump-dom", url,
    ]
    try:
        done = subprocess.run(argv, capture_output=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def routed(handle, rule="default", action="direct"):
    """How many requests the service sent on by this rule."""
    label = f'corvane_route_decisions_total_total{{rule="{rule}",action="{action}",outcome="selected"}} '
    for line in handle.metrics_text().splitlines():
        if line.startswith(label):
            return int(line.rsplit(" ", 1)[1])
    return 0


# Chromium's SOCKS5 client sends even an address as a name (address type
# 3, the text "127.0.0.1"): the service takes it as the address it is.
@pytest.mark.parametrize("listener, scheme", [("http", "http"), ("socks5", "socks5")])
def test_loopback_page_through_a_listener(start_service, page_origin, tmp_path, listener, scheme):
    handle = start_service(service(page_origin))
    proxy = handle.bound_addresses()[listener]
    dom, err = dump_dom(tmp_path, loopback_url(page_origin), f"--proxy-server={scheme}://{proxy}")
    assert MARKER in dom, err[-2000:]
    assert routed(handle) >= 1


@pytest.mark.parametrize("listener, scheme", [("http", "http"), ("socks5", "socks5")])
def test_named_page_through_a_listener(start_service, page_origin, tmp_path, listener, scheme):
    handle = start_service(service(page_origin))
    proxy = handle.bound_addresses()[listener]
    dom, err = dump_dom(tmp_path, named_url(page_origin), f"--proxy-server={scheme}://{proxy}")
    assert MARKER in dom, err[-2000:]
    assert routed(handle, "page-by-name", "upstream") >= 1


def test_page_through_the_admin_pac(start_service, page_origin, tmp_path):
    http_port = peers.free_port()
    handle = start_service(with_pac(page_origin, http_port))
    admin = handle.bound_addresses()["_admin"]
    dom, err = dump_dom(tmp_path, named_url(page_origin), f"--proxy-pac-url=http://{admin}/pac")
    assert MARKER in dom, err[-2000:]
    # The PAC named the HTTP listener, and the request went through it.
    assert routed(handle, "page-by-name", "upstream") >= 1
