"""Every configuration in examples/ is loaded, started and sent one real
request, so an example cannot rot. Pairs (a client half and its server
half) are started together, server first.

The examples name fixed loopback ports, as a user would write them; here
every distinct port of a case is moved to a free one (127.0.0.1:8000, "a web
server of yours", becomes the test's origin). Their TLS files are the
relative paths tls/server.pem and tls/server.key: each case runs in a
directory where scripts/make-certs has made them, as a user would (see
examples/README.md)."""

import contextlib
import itertools
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import peers
from peers import BIG, BODY, TIMEOUT, curl, recv_exactly

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO_ROOT / "examples"
MAKE_CERTS = REPO_ROOT / "scripts" / "make-certs"
WEB_SERVER_PORT = 8000  # the examples' stand-in for a web server of the user's
PORT_RE = re.compile(r"127\.0\.0\.1:(\d+)")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory in which scripts/make-certs, run without arguments, has
    made tls/: the directory a user starts the examples from."""
    d = tmp_path_factory.mktemp("examples-cwd")
    made = subprocess.run([str(MAKE_CERTS)], cwd=d, capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    return d


@pytest.fixture(scope="module")
def pki(workdir):
    """The folder scripts/make-certs filled: ca.pem, server.pem, server.key."""
    return workdir / "tls"


def test_make_certs_names_every_loopback_form_and_keeps_what_is_there(pki, workdir):
    """The server certificate verifies against the CA for localhost,
    127.0.0.1 and ::1; a second run keeps the files (clients already trust
    the CA), and a folder with only some of them is refused untouched."""
    for name in ("localhost", "127.0.0.1", "::1"):
        flag = "-verify_hostname" if name == "localhost" else "-verify_ip"
        done = subprocess.run(["openssl", "verify", "-CAfile", "ca.pem", flag, name, "server.pem"], cwd=pki,
                              capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stdout, done.stderr)
    before = (pki / "ca.pem").read_bytes()
    again = subprocess.run([str(MAKE_CERTS)], cwd=workdir, capture_output=True, text=True, timeout=60)
    assert again.returncode == 0 and "kept" in again.stdout
    assert (pki / "ca.pem").read_bytes() == before
    partial = workdir / "partial"
    partial.mkdir()
    (partial / "ca.pem").write_bytes(before)
    refused = subprocess.run([str(MAKE_CERTS), str(partial)], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "nothing changed" in refused.stderr
    assert sorted(p.name for p in partial.iterdir()) == ["ca.pem"]


class Case:
    """The files of one example case, started in this order, with the ports
    of all of them moved together."""

    def __init__(self, files, origin, tmp_path):
        self.texts = {f: (EXAMPLES / f).read_text() for f in files}
        self.ports = {}
        for text in self.texts.values():
            for number in PORT_RE.findall(text):
                number = int(number)
                if number == 0 or number in self.ports:
                    continue
                self.ports[number] = origin.port if number == WEB_SERVER_PORT else peers.free_port()
        self.paths = {}
        for name, text in self.texts.items():
            text = PORT_RE.sub(lambda m: f"127.0.0.1:{self.ports.get(int(m.group(1)), 0)}", text)
            # Ports written alone (default_target_port = 8000) move too.
            text = re.sub(r"(?m)^(default_target_port = )(\d+)$",
                          lambda m: m.group(1) + str(self.ports.get(int(m.group(2)), int(m.group(2)))), text)
            path = tmp_path / name
            path.write_text(text)
            self.paths[name] = path

    def addr(self, port):
        """The address the test uses for what the example calls 127.0.0.1:port."""
        return f"127.0.0.1:{self.ports[port]}"


@pytest.fixture
def case(origin, pki, workdir, tmp_path, monkeypatch):
    import _corvane

    # Relative paths in a configuration are taken from the working directory.
    monkeypatch.chdir(workdir)
    handles = []

    def start(*files):
        c = Case(files, origin, tmp_path)
        for name in files:
            handles.append(_corvane.PyCorvaneService.from_file(str(c.paths[name])).start())
        c.handles = handles[-len(files):]
        return c

    yield start
    for handle in reversed(handles):
        handle.shutdown()


def retry(check, deadline=TIMEOUT):
    """check() until it returns a true value (a reverse client connects on
    its own time); the last value."""
    end = time.monotonic() + deadline
    while True:
        value = check()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def admin_get(addr, path, token=None):
    request = urllib.request.Request(f"http://{addr}{path}")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class UdpEcho:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        with contextlib.suppress(OSError):
            while True:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)

    def close(self):
        self.sock.close()


# ---- one check per example ------------------------------------------------

def check_corvane(case, origin):
    c = case("corvane.toml")
    assert curl("-x", f"http://{c.addr(8080)}", origin.url).stdout == BODY
    assert curl("--socks5-hostname", c.addr(1080), origin.url).stdout == BODY


def check_http(case, origin):
    c = case("http.toml")
    proxy = c.addr(3128)
    assert curl("-x", f"http://alice:change-this-http-password@{proxy}", origin.url).stdout == BODY
    assert curl("-x", f"http://{proxy}", "-o", "/dev/null", "-w", "%{http_code}", origin.url).stdout == b"407"


def check_socks4(case, origin):
    c = case("socks4.toml")
    assert curl("--socks4", c.addr(1084), origin.url).stdout == BODY


def check_socks5(case, origin):
    c = case("socks5.toml")
    login = "bob:change-this-socks5-password"
    assert curl("--socks5-hostname", f"{login}@{c.addr(1080)}", origin.url).stdout == BODY
    assert curl("-x", f"http://{login}@{c.addr(1080)}", origin.url).stdout == BODY
    assert curl("--socks5-hostname", c.addr(1080), origin.url, check=False).returncode != 0


def check_https_proxy(case, origin, monkeypatch):
    c = case("https-proxy.toml")
    # As the file says: localhost, and the CA scripts/make-certs made.
    port = c.ports[3443]
    proxy = f"https://dave:change-this-https-proxy-password@localhost:{port}"
    assert curl("--proxy", proxy, "--proxy-cacert", "tls/ca.pem", origin.url).stdout == BODY


def check_raw(case, origin):
    c = case("raw.toml")
    assert curl(f"http://{c.addr(8022)}/").stdout == BODY


def check_echo(case, origin):
    c = case("echo.toml")
    host, port = c.addr(7007).split(":")
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(b"hello over tcp")
        assert recv_exactly(s, 14) == b"hello over tcp"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(TIMEOUT)
        u.sendto(b"hello over udp", ("127.0.0.1", c.ports[7008]))
        assert u.recvfrom(100)[0] == b"hello over udp"


def check_shadowsocks(case, origin):
    c = case("shadowsocks-server.toml", "shadowsocks-client.toml")
    assert curl("--socks5-hostname", c.addr(1080), origin.url).stdout == BODY
    assert curl("-x", f"http://{c.addr(8080)}", origin.url + "big").stdout == BIG


def check_ssr(case, origin):
    c = case("ssr-server.toml", "ssr-client.toml")
    assert curl("--socks5-hostname", c.addr(1080), origin.url).stdout == BODY


def check_trojan(case, origin, monkeypatch):
    # The hop trusts the system store: as trojan-client.toml says, the CA of
    # scripts/make-certs stands in for it.
    monkeypatch.setenv("SSL_CERT_FILE", "tls/ca.pem")
    c = case("trojan-server.toml", "trojan-client.toml")
    assert curl("--socks5-hostname", c.addr(1080), origin.url).stdout == BODY
    # A plain HTTPS client is no Trojan client: it gets the fallback site.
    assert curl("--cacert", "tls/ca.pem", f"https://localhost:{c.ports[8443]}/").stdout == BODY


def check_websocket(case, origin):
    c = case("websocket-server.toml", "websocket-client.toml")
    assert curl("--socks5-hostname", c.addr(1080), origin.url).stdout == BODY
    assert curl("-x", f"http://{c.addr(1080)}", origin.url + "big").stdout == BIG


def check_h2(case, origin):
    c = case("h2-server.toml", "h2-client.toml")
    assert curl("-x", f"http://{c.addr(8080)}", origin.url).stdout == BODY
    assert curl("--socks5-hostname", c.addr(8080), origin.url + "big").stdout == BIG

    # The python3-h2 client the server's comments give, run as written (its
    # ports moved with the file's).
    lines = c.paths["h2-server.toml"].read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("#   import "))
    block = itertools.takewhile(lambda line: line.startswith("#   "), lines[start:])
    script = "\n".join(line.removeprefix("#   ") for line in block)
    assert "validate_outbound_headers=False" in script, script
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT * 2)
    assert done.returncode == 0 and re.match(r"HTTP/1\.[01] 200 ", done.stdout), (script, done.stdout, done.stderr)


def check_chain(case, origin):
    c = case("chain.toml")
    assert curl("-x", f"http://{c.addr(8080)}", origin.url).stdout == BODY
    # The front listener's request took the chain; each hop listener then
    # routed its own request directly.
    metrics = c.handles[0].metrics_text()
    assert 'corvane_route_decisions_total_total{rule="front-through-chain",action="upstream",outcome="selected"} 1' \
        in metrics
    assert 'corvane_route_decisions_total_total{rule="default",action="direct",outcome="selected"} 2' in metrics
    refused = curl("-x", f"http://{c.addr(8080)}", "-o", "/dev/null", "-w", "%{http_code}",
                   "http://ads.tracker.example/", check=False)
    assert refused.stdout == b"403"


def check_udp(case, origin):
    import udp_peers

    c = case("udp.toml")
    echo = UdpEcho()
    host, port = c.addr(1080).split(":")
    association = udp_peers.RawAssociation((host, int(port)))
    try:
        assert association.rep == 0
        association.send("127.0.0.1", echo.port, b"datagram through the relay")
        assert association.recv() == ("127.0.0.1", echo.port, b"datagram through the relay")

        # The client command the file's comments give, run as written (the
        # interpreter it names must import PySocks), with the relay's and
        # the echo's ports moved.
        command = next(line.removeprefix("#").strip() for line in c.texts["udp.toml"].splitlines()
                       if line.startswith("#") and "import socks" in line)
        moved = command
        for written, used in (('"127.0.0.1", 1080', f'"127.0.0.1", {port}'),
                              ('("127.0.0.1", 7008)', f'("127.0.0.1", {echo.port})')):
            assert written in moved, command
            moved = moved.replace(written, used)
        done = subprocess.run(shlex.split(moved), capture_output=True, text=True, timeout=TIMEOUT * 2)
        assert (done.returncode, done.stdout) == (0, "b'hello'\n"), (command, done.stderr)
    finally:
        association.close()
        echo.close()


def check_reverse(case, origin):
    c = case("reverse-server.toml", "reverse-client.toml")
    external = c.addr(9443)
    got = retry(lambda: curl(f"http://{external}/", check=False).stdout == BODY)
    assert got, "the reverse tunnel never answered"


def check_admin(case, origin):
    c = case("admin.toml")
    admin, token = c.addr(9090), "change-this-admin-token"
    assert admin_get(admin, "/-/ready")[0] == 401
    assert admin_get(admin, "/-/ready", token) == (200, "ready")
    status, pac = admin_get(admin, "/proxy.pac", token)
    assert status == 200
    assert f'return "PROXY {c.addr(8080)}; DIRECT";' in pac
    assert '"intranet.example"' in pac and '"corp.example"' in pac
    assert admin_get(admin, "/robots.txt", token) == (200, "User-agent: *\nDisallow: /\n")
    assert curl("-x", f"http://{c.addr(8080)}", origin.url).stdout == BODY
    status, metrics = admin_get(admin, "/metrics", token)
    assert status == 200
    assert 'corvane_route_decisions_total_total{rule="default",action="direct",outcome="selected"} 1' in metrics


CASES = {
    ("corvane.toml",): check_corvane,
    ("http.toml",): check_http,
    ("socks4.toml",): check_socks4,
    ("socks5.toml",): check_socks5,
    ("https-proxy.toml",): check_https_proxy,
    ("raw.toml",): check_raw,
    ("echo.toml",): check_echo,
    ("shadowsocks-server.toml", "shadowsocks-client.toml"): check_shadowsocks,
    ("ssr-server.toml", "ssr-client.toml"): check_ssr,
    ("trojan-server.toml", "trojan-client.toml"): check_trojan,
    ("websocket-server.toml", "websocket-client.toml"): check_websocket,
    ("h2-server.toml", "h2-client.toml"): check_h2,
    ("chain.toml",): check_chain,
    ("udp.toml",): check_udp,
    ("reverse-server.toml", "reverse-client.toml"): check_reverse,
    ("admin.toml",): check_admin,
}


def test_every_example_has_a_case():
    on_disk = {p.name for p in EXAMPLES.glob("*.toml")}
    covered = {name for files in CASES for name in files}
    assert on_disk - covered == set(), "examples without a case in CASES"
    assert covered - on_disk == set(), "cases for examples that are gone"


@pytest.mark.parametrize("files", list(CASES), ids=lambda files: files[0].removesuffix(".toml"))
def test_example(files, case, origin, monkeypatch):
    check = CASES[files]
    kwargs = {}
    if "monkeypatch" in check.__code__.co_varnames[:check.__code__.co_argcount]:
        kwargs = {"monkeypatch": monkeypatch}
    check(case, origin, **kwargs)


class RunService:
    """examples/run_service.py as scripts/run starts it: in the caller's
    directory, with the configuration's path as given. Standard error (the
    service's log and the reload reports) is collected line by line."""

    def __init__(self, config, cwd):
        # The service's INFO records (the drain's among them) are read here.
        env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR")}
        env.update(CORVANE_LOG="info", NO_COLOR="1")
        self.proc = subprocess.Popen([sys.executable, str(EXAMPLES / "run_service.py"), str(config)], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.err_lines = []
        self._err_seen = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._err_seen:
                self.err_lines.append(line)
                self._err_seen.notify_all()

    def wait_stderr(self, prefix, after=0, anywhere=False):
        """The first stderr line from index `after` on that starts with prefix
        (with `anywhere`: that holds it)."""
        end = time.monotonic() + TIMEOUT
        with self._err_seen:
            while True:
                for line in self.err_lines[after:]:
                    if (prefix in line) if anywhere else line.startswith(prefix):
                        return line
                left = end - time.monotonic()
                assert left > 0, f"no stderr line {prefix!r}; got {self.err_lines[after:]!r}"
                self._err_seen.wait(left)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=TIMEOUT * 3)
        return out

    def finish(self, timeout):
        """Waits for the end; standard output, with every stderr line read.
        What it prints is small, so the pipe never holds the script up."""
        self.proc.wait(timeout=timeout)
        out = self.proc.stdout.read()
        self._reader.join(TIMEOUT)
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate(timeout=TIMEOUT)


def test_run_service_script_serves_until_interrupted(origin, tmp_path):
    """Prints the bound addresses, serves, and stops on Ctrl-C."""
    c = Case(["corvane.toml"], origin, tmp_path)
    run = RunService(c.paths["corvane.toml"], tmp_path)
    try:
        lines = [run.proc.stdout.readline() for _ in range(3)]
        assert lines[0] == f"http: {c.addr(8080)}\n"
        assert lines[1] == f"socks5: {c.addr(1080)}\n"
        assert lines[2].startswith(f"serving (pid {run.proc.pid}); press Ctrl-C to stop")
        assert curl("-x", f"http://{c.addr(8080)}", origin.url).stdout == BODY
        assert run.stop().endswith("stopped\n")
        assert run.proc.returncode == 0
    finally:
        run.kill()


def test_run_service_script_takes_relative_paths_from_its_directory(origin, workdir, tmp_path):
    """A relative configuration path and the relative TLS paths inside it are
    both taken from the directory the script runs in."""
    c = Case(["https-proxy.toml"], origin, tmp_path)
    local = workdir / "https-proxy.toml"
    local.write_text(c.paths["https-proxy.toml"].read_text())
    run = RunService("https-proxy.toml", workdir)
    try:
        assert run.proc.stdout.readline() == f"https-proxy: {c.addr(3443)}\n"
        proxy = f"https://dave:change-this-https-proxy-password@localhost:{c.ports[3443]}"
        assert curl("--proxy", proxy, "--proxy-cacert", str(workdir / "tls" / "ca.pem"),
                    origin.url).stdout == BODY
        run.stop()
    finally:
        run.kill()
        local.unlink()


@pytest.mark.skipif(pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build")) not in
                    (pathlib.Path("build"), REPO_ROOT / "build"),
                    reason="scripts/run builds and serves build/")
def test_scripts_run_serves_from_the_callers_directory(origin, workdir, tmp_path):
    """scripts/run, started from another directory with a relative path:
    the file and the TLS files it names relatively are found there."""
    c = Case(["https-proxy.toml"], origin, tmp_path)
    local = workdir / "https-proxy.toml"
    local.write_text(c.paths["https-proxy.toml"].read_text())
    proc = subprocess.Popen([str(REPO_ROOT / "scripts" / "run"), "https-proxy.toml"], cwd=workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        # Before the service's lines come those of the (up-to-date) build.
        want = f"https-proxy: {c.addr(3443)}\n"
        seen = []
        for line in proc.stdout:
            seen.append(line)
            if line == want or len(seen) > 500:
                break
        assert seen[-1] == want, seen
        proxy = f"https://dave:change-this-https-proxy-password@localhost:{c.ports[3443]}"
        assert curl("--proxy", proxy, "--proxy-cacert", str(workdir / "tls" / "ca.pem"), origin.url).stdout == BODY
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=TIMEOUT * 3)
        assert out.endswith("stopped\n")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=TIMEOUT)
        local.unlink()


def test_run_service_script_reloads_on_sighup(origin, tmp_path):
    """kill -HUP reloads the file and reports the outcome; a refused or broken
    edit is reported and the service goes on with what it had."""
    c = Case(["corvane.toml"], origin, tmp_path)
    path = c.paths["corvane.toml"]
    first = path.read_text()
    run = RunService(path, tmp_path)
    proxy = f"http://{c.addr(8080)}"
    try:
        assert run.proc.stdout.readline() == f"http: {c.addr(8080)}\n"
        assert curl("-x", proxy, origin.url).stdout == BODY

        def status():
            return curl("-x", proxy, "-o", "/dev/null", "-w", "%{http_code}", origin.url, check=False).stdout

        def edit_and_hup(text, report):
            seen = len(run.err_lines)
            path.write_text(text)
            run.proc.send_signal(signal.SIGHUP)
            return run.wait_stderr(report, after=seen)

        blocking = first + (f"\n[[rules]]\nid = \"no-origin\"\ndestination_port = {origin.port}\n"
                            "reject = \"blocked\"\n")
        assert edit_and_hup(blocking, "reload ") == "reload applied: generation 1\n"
        assert status() == b"403"

        # A change only a restart can make: refused, the rule stays.
        moved = blocking.replace(c.addr(8080), f"127.0.0.1:{peers.free_port()}")
        line = edit_and_hup(moved, "reload ")
        # The error's own text, once, then what the script goes on with.
        assert line.startswith("reload error: listener bind address changed for 'http'")
        assert line.endswith("restart required; still serving the previous configuration\n")
        assert line.count("reload error") == 1, line
        assert status() == b"403"

        line = edit_and_hup("version = 1\n[[listeners]\n", "reload ")
        assert line.startswith("reload error: TOML parse error") and line.count("reload error") == 1, line
        assert status() == b"403"

        # A file that cannot be read is told in the same form.
        path.unlink()
        seen = len(run.err_lines)
        run.proc.send_signal(signal.SIGHUP)
        line = run.wait_stderr("reload ", after=seen)
        assert line.startswith(f"reload error: cannot read {path}: "), line
        assert line.endswith("; still serving the previous configuration\n"), line
        assert status() == b"403"

        # Back to the first text: applied as generation 2, the origin is reachable again.
        assert edit_and_hup(first, "reload ") == "reload applied: generation 2\n"
        assert curl("-x", proxy, origin.url).stdout == BODY
        assert run.stop().endswith("stopped\n")
        assert run.proc.returncode == 0
    finally:
        run.kill()


def open_tunnel(proxy_addr, target_port):
    """A CONNECT tunnel through the HTTP listener at proxy_addr, established."""
    host, port = proxy_addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    s.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    head = peers.recv_head(s)
    assert head.startswith(b"HTTP/1.1 200 "), head
    return s


def start_with_tunnel(origin, echo, tmp_path):
    """run_service.py on the example with a long grace and one open tunnel
    to the echo server."""
    c = Case(["corvane.toml"], origin, tmp_path)
    path = c.paths["corvane.toml"]
    path.write_text(path.read_text() + '\n[process]\nshutdown_grace = "30s"\n')
    run = RunService(path, tmp_path)
    try:
        line = run.proc.stdout.readline()
        if not line:
            run.finish(TIMEOUT)  # what it said before it ended
        assert line == f"http: {c.addr(8080)}\n", run.err_lines
        tunnel = open_tunnel(c.addr(8080), echo.port)
        tunnel.sendall(b"before")
        assert recv_exactly(tunnel, 6) == b"before"
    except BaseException:
        run.kill()
        raise
    return c, run, tunnel


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_run_service_script_drains_on_a_stop_signal(origin, echo, tmp_path, sig):
    """SIGTERM (what systemd, Docker and supervisors send) stops the service
    as Ctrl-C does: no new connections, the open tunnel goes on within the
    grace, the drain is logged, and the script exits 0 once it has drained."""
    c, run, tunnel = start_with_tunnel(origin, echo, tmp_path)
    try:
        seen = len(run.err_lines)
        run.proc.send_signal(sig)
        run.wait_stderr("draining active connections", after=seen, anywhere=True)
        # Within the grace the tunnel still carries bytes both ways.
        tunnel.sendall(b"during the drain")
        assert recv_exactly(tunnel, 16) == b"during the drain"
        assert run.proc.poll() is None
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", c.ports[8080]), timeout=TIMEOUT).close()
        tunnel.close()
        out = run.finish(TIMEOUT * 3)
        assert out.endswith("stopped\n"), out
        assert run.proc.returncode == 0
        err = "".join(run.err_lines[seen:])
        for line in ("shutdown signal received", "draining active connections", "all connections drained",
                     "corvane stopped"):
            assert line in err, err
        assert "drain timeout reached" not in err, err
    finally:
        tunnel.close()
        run.kill()


@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                                           (signal.SIGINT, signal.SIGINT)],
                         ids=["SIGTERM-SIGTERM", "SIGTERM-SIGINT", "SIGINT-SIGINT"])
def test_run_service_script_ends_at_once_on_a_second_signal_during_the_drain(origin, echo, tmp_path, first,
                                                                             second):
    """A second stop signal while a tunnel holds the drain open ends the
    script at once, by that signal."""
    _, run, tunnel = start_with_tunnel(origin, echo, tmp_path)
    try:
        seen = len(run.err_lines)
        run.proc.send_signal(first)
        run.wait_stderr("draining active connections", after=seen, anywhere=True)
        run.proc.send_signal(second)
        # Long before the 30 s grace is over.
        run.finish(TIMEOUT)
        assert run.proc.returncode == -second
    finally:
        tunnel.close()
        run.kill()
