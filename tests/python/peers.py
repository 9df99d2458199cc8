"""Real counterparts for the end-to-end tests: a local HTTP origin, a TCP
echo server, curl, and the outside proxy daemons (tinyproxy, microsocks,
danted) started on free loopback ports."""

import contextlib
import hashlib
import http.server
import os
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

BODY = b"served by the origin\n"
TIMEOUT = 10


BIG = bytes(range(256)) * 8192  # 2 MiB, many relay buffers long


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    """GET "/headers" answers with the request line and headers as received,
    so a test can see what a proxy passed on; "/chunked" answers in chunks,
    "/close" without a length, ending at the close; "/big" with BIG;
    "/hintsN" first with N informational answers; "/upgrade" with 101; every
    other GET with BODY. POST and PUT echo their body, also a chunked one.
    With "Expect: 100-continue", "/no-continue" answers 413 at once and
    "/silent" ignores the expectation (waits for the body, sends no 100)."""

    protocol_version = "HTTP/1.1"

    def _answer(self, body, with_body=True):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        if self.path.split("?")[0].endswith("/headers"):
            self._answer(f"{self.requestline}\r\n".encode() + bytes(self.headers))
        elif self.path.endswith("/chunked"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (BODY[:7], BODY[7:], BIG):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path.endswith("/close"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BIG)
            self.close_connection = True
        elif self.path.endswith("/upgrade"):
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")
            self.close_connection = True
        elif "/hints" in self.path:
            # "/hintsN": N informational 103 answers before the final one.
            for _ in range(int(self.path.rsplit("hints", 1)[1])):
                self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self._answer(BODY)
        elif self.path.endswith("/big"):
            self._answer(BIG)
        else:
            self._answer(BODY)

    def handle_expect_100(self):
        if self.path.endswith("/no-continue"):
            self.send_response(413)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return False
        if self.path.endswith("/silent"):
            return True
        return super().handle_expect_100()

    def do_HEAD(self):
        self._answer(BODY, with_body=False)

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while (size := int(self.rfile.readline().split(b";")[0], 16)) > 0:
                body += self.rfile.read(size)
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b""):
                pass
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._answer(body)

    do_PUT = do_POST

    def log_message(self, *args):
        pass


class _OriginServer(http.server.ThreadingHTTPServer):
    request_queue_size = 128  # see _EchoServer
    daemon_threads = True


class Origin:
    def __init__(self):
        self.server = _OriginServer(("127.0.0.1", 0), _OriginHandler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class _EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(TIMEOUT)
        with contextlib.suppress(OSError):
            while data := self.request.recv(65536):
                self.request.sendall(data)


class _EchoServer(socketserver.ThreadingTCPServer):
    # socketserver's default backlog of 5 overflows when many tunnels open
    # at once, and the kernel then drops their first segments.
    request_queue_size = 128
    daemon_threads = True


class _Echo6Server(_EchoServer):
    address_family = socket.AF_INET6


class Echo:
    def __init__(self, host="127.0.0.1"):
        server_class = _Echo6Server if ":" in host else _EchoServer
        self.server = server_class((host, 0), _EchoHandler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ThreadedTarget:
    """A TCP target on loopback that serves each connection it accepts on a
    thread of its own, through `_serve(conn)`. A subclass sets what `_serve`
    uses before calling this constructor, which starts accepting."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.listener.close()


class Talker(ThreadedTarget):
    """Sends without end on each connection while it reads what comes; notes
    what it read and when its end came (`ends`), and when the connection
    stopped taking what it sends (`cut`: closed by its peer)."""

    def __init__(self):
        self.ends = []
        self.cut = []
        super().__init__()

    def _serve(self, conn):
        def talk():
            with contextlib.suppress(OSError):
                while True:
                    conn.sendall(b"t" * 65536)
            self.cut.append(time.monotonic())

        threading.Thread(target=talk, daemon=True).start()
        got = 0
        with contextlib.suppress(OSError):
            while chunk := conn.recv(65536):
                got += len(chunk)
        self.ends.append((got, time.monotonic()))


class Silent(ThreadedTarget):
    """A TCP target that takes each request head (and `body` more bytes)
    and never answers, until its caller answers through `answer`. It notes
    when a connection's peer closes."""

    def __init__(self, body=0):
        self.body = body
        self.requests = []  # one (connection, request bytes) per request taken
        self.received = threading.Semaphore(0)
        self.closed = threading.Semaphore(0)
        super().__init__()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            request = recv_head(conn)
            request += recv_exactly(conn, self.body)
            self.requests.append((conn, request))
            self.received.release()
            while conn.recv(65536):
                pass
        self.closed.release()

    def answer(self, index, response):
        self.requests[index][0].sendall(response)


class NeverReads:
    """A target that accepts and never reads, with a small receive buffer,
    so a client's push backs up into the proxies on the way."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                self.held.append(self.listener.accept()[0])

    def close(self):
        self.listener.close()
        for c in self.held:
            c.close()


def push_until_held(s, total=64 << 20, stall=0.5, chunk=b"x" * 65536):
    """Sends `chunk` over and over, up to `total` bytes; returns once nothing
    has been taken for `stall` seconds."""
    s.setblocking(False)
    sent = 0
    last = time.monotonic()
    while sent < total and time.monotonic() - last < stall:
        try:
            at = sent % len(chunk)
            sent += s.send(chunk[at: at + total - sent])
            last = time.monotonic()
        except BlockingIOError:
            select.select([], [s], [], 0.05)
    s.setblocking(True)
    return sent


def reset(s):
    """Closes `s` with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def socks5_tunnel(addr, port):
    """A SOCKS5 tunnel (no login) through `addr` ("host:port") to
    127.0.0.1:`port`."""
    host, proxy_port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(proxy_port)), timeout=TIMEOUT)
    s.sendall(b"\x05\x01\x00")
    assert recv_exactly(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
    reply = recv_exactly(s, 10)
    assert reply[:2] == b"\x05\x00", reply
    return s


def recv_exactly(sock, n):
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def recv_head(sock):
    """Reads up to and including the first CR LF CR LF, one byte at a time so
    nothing behind the head is taken."""
    got = b""
    while not got.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        if not b:
            break
        got += b
    return got


def read_response(sock):
    """One response with a Content-Length body: (head, body)."""
    head = recv_head(sock)
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    return head, recv_exactly(sock, length)


def curl(*args, check=True, input=None):
    """Runs curl with no proxy from the environment; returns the completed
    process. With check, a non-zero exit fails the test with curl's error."""
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    done = subprocess.run(
        ["curl", "-sS", "--max-time", str(TIMEOUT), "--noproxy", "", *args],
        capture_output=True,
        timeout=2 * TIMEOUT,
        input=input,
    )
    if check:
        assert done.returncode == 0, done.stderr.decode()
    return done


def warnings_logged(module_dir, code):
    """The lines of standard error of a child interpreter that runs `code`
    with the module importable from `module_dir`, logging warnings and
    worse as plain text. The child must exit cleanly."""
    env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR")}
    env.update(PYTHONPATH=str(module_dir), CORVANE_LOG="warn", NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline=TIMEOUT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
        time.sleep(0.05)
    return False


def wait_for_idle(handle, deadline=TIMEOUT):
    """True once the service counts no active connection."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if handle.status()["active_connections"] == 0:
            return True
        time.sleep(0.05)
    return False


SETPRIV = "/usr/bin/setpriv"


def spawn(argv, **popen_args):
    """Starts an outside program in a session of its own, so that stop() ends
    whatever it forks too; the program is killed when this interpreter dies
    (a sanitizer report ends it at once), where setpriv is installed."""
    if os.access(SETPRIV, os.X_OK):
        argv = [SETPRIV, "--pdeathsig", "KILL", "--", *argv]
    return subprocess.Popen(argv, start_new_session=True, **popen_args)


def stop(proc):
    """Kills a program from spawn() and every process of its session."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(timeout=TIMEOUT)


class Daemon:
    """One outside proxy program on a free loopback port, killed on close."""

    def __init__(self, argv_for_port, config_for_port=None, name="daemon"):
        self.dir = tempfile.mkdtemp(prefix=f"corvane-{name}-")
        self.port = free_port()
        argv = argv_for_port(self.port)
        if config_for_port is not None:
            self.config = os.path.join(self.dir, f"{name}.conf")
            with open(self.config, "w") as f:
                f.write(config_for_port(self.port))
            argv = [a.replace("{config}", self.config) for a in argv]
        self.proc = spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_for_port(self.port, self.proc):
            err = b""
            if self.proc.poll() is not None:
                err = self.proc.stderr.read()
            self.close()
            raise RuntimeError(f"{name} did not start listening: {err.decode(errors='replace')}")

    def close(self):
        stop(self.proc)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def need_program(path):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.skip(f"{path} is not installed")


TINYPROXY = "/usr/bin/tinyproxy"
TINYPROXY_LOGIN = ("tu", "tp")
MICROSOCKS_LOGIN = ("mu", "mp")
MICROSOCKS = "/usr/bin/microsocks"
DANTED = "/usr/sbin/danted"


def start_tinyproxy(basic_auth=None):
    need_program(TINYPROXY)
    auth = f"BasicAuth {basic_auth[0]} {basic_auth[1]}\n" if basic_auth else ""
    return Daemon(
        lambda port: [TINYPROXY, "-d", "-c", "{config}"],
        lambda port: (f"Port {port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      f"LogLevel Critical\nMaxClients 20\n{auth}"),
        name="tinyproxy",
    )


def start_microsocks(user, password):
    need_program(MICROSOCKS)
    return Daemon(
        lambda port: [MICROSOCKS, "-i", "127.0.0.1", "-p", str(port), "-u", user, "-P", password],
        name="microsocks",
    )


def start_danted():
    need_program(DANTED)
    if os.geteuid() != 0:
        pytest.skip("danted needs root to switch to its unprivileged user")
    # Without authentication it serves SOCKS4 and SOCKS5 on the same port.
    return Daemon(
        lambda port: [DANTED, "-f", "{config}", "-N", "1"],
        lambda port: ("logoutput: /dev/null\n"
                      f"internal: 127.0.0.1 port = {port}\n"
                      "external: 127.0.0.1\n"
                      "socksmethod: none\n"
                      "clientmethod: none\n"
                      "user.privileged: root\n"
                      "user.unprivileged: nobody\n"
                      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n"),
        name="danted",
    )


def pysocks():
    """The PySocks module, or a skip when it is not installed."""
    try:
        import socks
    except ImportError:
        pytest.skip("PySocks (python3-socks) is not installed")
    return socks


def make_server_pki(d, ca_name):
    """Writes ca.pem, and server.pem/server.key for localhost and 127.0.0.1
    signed by it, into the folder d, made with openssl for this run."""

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", f"/CN={ca_name}",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "server.ext").write_text("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-sha256", "-out", "server.pem", "-extfile", "server.ext")
    return d


def first_flight(password, payload):
    """An aes-128-gcm client's salt and first chunk, built with python3-cryptography."""
    try:
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    except ImportError:
        pytest.skip("python3-cryptography is not installed")
    n = 16
    master, prev = b"", b""
    while len(master) < n:
        prev = hashlib.md5(prev + password.encode()).digest()
        master += prev
    salt = os.urandom(n)
    key = HKDF(algorithm=hashes.SHA1(), length=n, salt=salt, info=b"ss-subkey").derive(master[:n])
    aead = AESGCM(key)
    return (salt + aead.encrypt((0).to_bytes(12, "little"), len(payload).to_bytes(2, "big"), None)
            + aead.encrypt((1).to_bytes(12, "little"), payload, None))


def reset_while_held_ends_both(entry, hop, target_port):
    """A client fills a tunnel through `entry` and then `hop` towards a
    target that never reads, then resets: both services let go within
    moments."""
    s = socks5_tunnel(entry.bound_addresses()["entry"], target_port)
    assert push_until_held(s) < 64 << 20  # held up on the way
    assert (entry.status()["active_connections"], hop.status()["active_connections"]) == (1, 1)
    reset(s)
    assert wait_for_idle(entry, deadline=2), entry.status()
    assert wait_for_idle(hop, deadline=2), hop.status()
