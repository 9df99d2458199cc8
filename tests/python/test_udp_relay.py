"""SOCKS5 UDP ASSOCIATE end to end: PySocks and a raw client through our
SOCKS5 listener to a socat UDP echo, directly and through Dante as the
SOCKS5 upstream (one Dante, and two as a composed chain), plus the echo and
fixed-target UDP listeners."""

import os
import re
import socket
import sys
import threading
import time

import pytest
import socks

import peers
import udp_peers
from peers import TIMEOUT
from udp_peers import ChunkedClient, RawAssociation

USER, PASSWORD = "udpuser", "udp:pass"


def service_toml(udp="", extra="", auth=False):
    login = (f'[listeners.auth]\ntype = "password"\nusername = "{USER}"\npassword = "{PASSWORD}"\n'
             if auth else "")
    return f"""version = 1
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
{login}[listeners.udp]
{udp}
{extra}"""


def metric(handle, name):
    # Counters are rendered with a second "_total" suffix.
    found = re.search(rf"^{name}(?:_total)?(?:{{[^}}]*}})? (\d+)", handle.metrics_text(), re.M)
    return int(found.group(1)) if found else 0


def settled(handle, name, expected):
    """The metric's value once it reads `expected`, or after TIMEOUT: a
    counter may move just after the datagram it counts was delivered."""
    deadline = time.monotonic() + TIMEOUT
    while (value := metric(handle, name)) != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    return value


@pytest.fixture(scope="module")
def echo_udp():
    server = udp_peers.SocatEcho()
    yield server
    server.close()


@pytest.fixture(scope="module")
def udp_danted():
    daemon = udp_peers.start_udp_danted()
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def udp_danted2():
    daemon = udp_peers.start_udp_danted()
    yield daemon
    daemon.close()


def pysocks_roundtrip(proxy, echo_port, login=None, payloads=(b"one", b"two" * 300)):
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, proxy[0], proxy[1], username=login and login[0], password=login and login[1])
    s.settimeout(TIMEOUT)
    try:
        s.bind(("127.0.0.1", 0))
        got = []
        for p in payloads:
            s.sendto(p, ("127.0.0.1", echo_port))
            data, source = s.recvfrom(70000)
            got.append((data, source))
        return got
    finally:
        s.close()


@pytest.mark.parametrize("auth", [False, True], ids=["open", "login"])
def test_pysocks_udp_reaches_the_echo_and_back(start_service, echo_udp, auth):
    handle = start_service(service_toml(auth=auth))
    proxy = handle.bound_addresses()["socks"].rsplit(":", 1)
    proxy = (proxy[0], int(proxy[1]))
    got = pysocks_roundtrip(proxy, echo_udp.port, (USER, PASSWORD) if auth else None)
    assert got == [(b"one", ("127.0.0.1", echo_udp.port)), (b"two" * 300, ("127.0.0.1", echo_udp.port))]
    assert settled(handle, "corvane_udp_packets_up_total", 2) == 2
    assert settled(handle, "corvane_udp_packets_down_total", 2) == 2
    assert settled(handle, "corvane_udp_target_flows_total", 1) == 1
    if auth:
        with pytest.raises(socks.ProxyError):
            pysocks_roundtrip(proxy, echo_udp.port, (USER, "wrong"))


def proxy_of(handle, name="socks"):
    host, port = handle.bound_addresses()[name].rsplit(":", 1)
    return host, int(port)


def test_raw_client_domain_target_second_source_and_size_limit(start_service, echo_udp):
    handle = start_service(service_toml('max_datagram_size = 400\n'))
    a = RawAssociation(proxy_of(handle))
    try:
        assert a.rep == 0
        # A name stays a name in the answer's header.
        a.send("localhost", echo_udp.port, b"by name")
        assert a.recv() == ("localhost", echo_udp.port, b"by name")
        a.send("127.0.0.1", echo_udp.port, b"literal")
        assert a.recv() == ("127.0.0.1", echo_udp.port, b"literal")
        assert settled(handle, "corvane_udp_target_flows_active", 2) == 2

        # Pinned to the first source port: another one is dropped, the first still served.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.1", 0))
        a.send("127.0.0.1", echo_udp.port, b"stranger", sock=stranger)
        with pytest.raises(socket.timeout):
            a.recv(timeout=0.5, sock=stranger)
        stranger.close()
        assert settled(handle, "corvane_udp_dropped_packets_total", 1) == 1

        # A datagram over max_datagram_size is dropped whole, one at the limit passes.
        header = len(udp_peers.udp_header("127.0.0.1", echo_udp.port))
        a.send("127.0.0.1", echo_udp.port, b"x" * (401 - header))
        a.send("127.0.0.1", echo_udp.port, b"y" * (400 - header))
        assert a.recv() == ("127.0.0.1", echo_udp.port, b"y" * (400 - header))
        assert settled(handle, "corvane_udp_decode_errors_total", 1) == 1
        # Refused targets and an unknown name are dropped; the association lives on.
        a.send("224.0.0.1", echo_udp.port, b"multicast")
        a.send("127.0.0.1", 0, b"port zero")
        a.send("no-such-host.invalid", echo_udp.port, b"unresolved")
        a.send("127.0.0.1", echo_udp.port, b"still here")
        assert a.recv() == ("127.0.0.1", echo_udp.port, b"still here")
    finally:
        a.close()


def test_private_egress_off_checks_names_after_resolution(start_service, echo_udp):
    handle = start_service(service_toml('allow_private_egress = false\n'))
    a = RawAssociation(proxy_of(handle))
    try:
        a.send("localhost", echo_udp.port, b"loopback by name")
        a.send("127.0.0.1", echo_udp.port, b"loopback literal")
        with pytest.raises(socket.timeout):
            a.recv(timeout=0.7)
        assert settled(handle, "corvane_udp_dropped_packets_total", 2) == 2
        assert settled(handle, "corvane_udp_target_flows_total", 0) == 0
    finally:
        a.close()


def test_advertise_and_closing_the_control_connection(start_service, echo_udp):
    handle = start_service(service_toml('bind = "0.0.0.0:0"\nadvertise = "127.0.0.1"\n'))
    a = RawAssociation(proxy_of(handle))
    assert a.rep == 0 and a.relay[0] == "127.0.0.1"
    a.send("127.0.0.1", echo_udp.port, b"advertised")
    assert a.recv()[2] == b"advertised"
    assert settled(handle, "corvane_udp_associations_active", 1) == 1
    a.close()
    deadline = time.monotonic() + TIMEOUT
    while metric(handle, "corvane_udp_associations_active") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert settled(handle, "corvane_udp_associations_active", 0) == 0
    assert settled(handle, "corvane_udp_target_flows_active", 0) == 0


class SlowTarget:
    """Answers its first datagram only after `delay` seconds; then answers a
    burst of `burst` datagrams to a datagram b"burst"."""

    def __init__(self, delay=0.0, burst=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.delay, self.burst = delay, burst
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(TIMEOUT)
        first = True
        try:
            while True:
                data, source = self.sock.recvfrom(70000)
                if data == b"burst":
                    for i in range(self.burst):
                        self.sock.sendto(b"%d" % i, source)
                elif first:
                    first = False
                    time.sleep(self.delay)
                    self.sock.sendto(b"late answer", source)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def test_a_flow_whose_target_stays_silent_past_the_idle_limit_is_replaced(start_service):
    """The target says nothing for longer than target_idle_timeout while the
    client keeps sending: the flow's response pump ends, and the next
    datagram opens a new flow (a new source port), which is answered. The
    replaced flow's socket is closed, so a late answer to it is lost."""
    handle = start_service(service_toml('target_idle_timeout = "1s"\n'))
    target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target.bind(("127.0.0.1", 0))
    target.settimeout(TIMEOUT)
    port = target.getsockname()[1]
    a = RawAssociation(proxy_of(handle))
    try:
        a.send("127.0.0.1", port, b"hello")
        first = target.recvfrom(100)[1]
        source = first
        deadline = time.monotonic() + 5
        while source == first and time.monotonic() < deadline:
            time.sleep(0.1)
            a.send("127.0.0.1", port, b"keep going")
            source = target.recvfrom(100)[1]
        assert source != first, "the silent flow was kept"
        target.sendto(b"late answer", first)
        target.sendto(b"answer", source)
        assert a.recv() == ("127.0.0.1", port, b"answer")
        assert metric(handle, "corvane_udp_target_flows_total") == 2
    finally:
        a.close()
        target.close()


def test_a_burst_over_the_response_channel_is_counted_not_fatal(start_service, echo_udp):
    target = SlowTarget(burst=300)
    handle = start_service(service_toml())
    a = RawAssociation(proxy_of(handle))
    try:
        a.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        a.send("127.0.0.1", target.port, b"burst")
        received = 0
        try:
            while True:
                a.recv(timeout=1.0)
                received += 1
        except socket.timeout:
            pass
        dropped = metric(handle, "corvane_udp_dropped_response_channel_full_total")
        # What the channel could not take is counted once; the kernel may
        # drop more on the way, never fewer.
        assert 0 < received and received + dropped <= 300
        assert settled(handle, "corvane_udp_packets_down_total", received) == received
        assert dropped == metric(handle, "corvane_udp_dropped_packets_total")
        a.send("127.0.0.1", echo_udp.port, b"alive")
        assert a.recv() == ("127.0.0.1", echo_udp.port, b"alive")
    finally:
        a.close()
        target.close()


def upstream_toml(uri):
    return f"""
[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["up"]

[routing]
default = "chain"
"""


def test_udp_through_dante_as_socks5_upstream(start_service, echo_udp, udp_danted):
    handle = start_service(service_toml(extra=upstream_toml(f"socks5://127.0.0.1:{udp_danted.port}")))
    got = pysocks_roundtrip(proxy_of(handle), echo_udp.port)
    assert [g[0] for g in got] == [b"one", b"two" * 300]
    assert settled(handle, "corvane_udp_target_flows_total", 1) == 1


def test_udp_through_two_dantes_as_a_composed_chain(start_service, echo_udp, udp_danted, udp_danted2):
    uri = f"socks5://127.0.0.1:{udp_danted.port}__socks5://127.0.0.1:{udp_danted2.port}"
    handle = start_service(service_toml(extra=upstream_toml(uri)))
    a = RawAssociation(proxy_of(handle))
    try:
        for p in (b"first", b"second"):
            a.send("127.0.0.1", echo_udp.port, p)
            assert a.recv() == ("127.0.0.1", echo_udp.port, p)
    finally:
        a.close()


SS_SERVER = "/usr/bin/ss-server"
SS_PASSWORD = "udp-ss-secret"


@pytest.mark.parametrize("method", ["aes-128-gcm", "chacha20-ietf-poly1305"])
def test_udp_through_ss_server_as_shadowsocks_upstream(start_service, echo_udp, method):
    """Datagrams sealed by us, opened by shadowsocks-libev's ss-server -u,
    and its sealed answers opened by us, for both cipher families."""
    peers.need_program(SS_SERVER)
    server = peers.Daemon(lambda port: [SS_SERVER, "-u", "-s", "127.0.0.1", "-p", str(port), "-k", SS_PASSWORD,
                                        "-m", method], name="ss-server")
    try:
        uri = f"ss://{method}:{SS_PASSWORD}@127.0.0.1:{server.port}"
        handle = start_service(service_toml(extra=upstream_toml(uri)))
        got = pysocks_roundtrip(proxy_of(handle), echo_udp.port)
        assert [g[0] for g in got] == [b"one", b"two" * 300]
        assert settled(handle, "corvane_udp_target_flows_total", 1) == 1
    finally:
        server.close()


class FourSourceTarget:
    """Answers every datagram four times: first from three strangers (another
    port of its address, its own port on another loopback address, and
    another port there), then from the socket the datagram came to. With
    `silent` the target itself never answers, only the strangers do."""

    SOURCES = ("own", "other port", "other address", "other address and port")

    def __init__(self, silent=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.silent = silent
        self.strangers = []
        for address, port in (("127.0.0.1", 0), ("127.0.0.2", self.port), ("127.0.0.2", 0)):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, port))
            self.strangers.append(s)
        self.sources = []  # where each datagram the target got came from
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                _, source = self.sock.recvfrom(70000)
                self.sources.append(source)
                for name, s in zip(self.SOURCES[1:], self.strangers):
                    s.sendto(name.encode(), source)
                if not self.silent:
                    self.sock.sendto(b"own", source)
        except OSError:
            pass

    def close(self):
        for s in (self.sock, *self.strangers):
            s.close()


def answers_until_quiet(a):
    got = []
    try:
        while True:
            got.append(a.recv(timeout=0.7))
    except socket.timeout:
        return got


@pytest.fixture(scope="module")
def udp_danted_unconnected():
    """Dante with unconnected UDP sockets towards targets, so that it passes
    on answers from any source, as a relay may."""
    daemon = udp_peers.start_udp_danted(extra="udp.connectdst: no\n")
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def udp_ss_server():
    """ss-server -u, which passes on answers from any source and reports the
    address each came from."""
    peers.need_program(SS_SERVER)
    server = peers.Daemon(lambda port: [SS_SERVER, "-u", "-s", "127.0.0.1", "-p", str(port), "-k", SS_PASSWORD,
                                        "-m", "aes-256-gcm"], name="ss-server")
    yield server
    server.close()


# The UDP paths, each as the chain of its upstream. The last hop of every
# path through upstreams hands back answers from any source.
UDP_PATHS = {
    "direct": [],
    "socks5": ["udp_danted_unconnected"],
    "ss": ["udp_ss_server"],
    "socks5__ss": ["udp_danted", "udp_ss_server"],
    "socks5__socks5": ["udp_danted", "udp_danted_unconnected"],
}


def path_toml(request, path):
    """The upstream configuration that sends UDP along `path`."""
    hops = []
    for fixture in UDP_PATHS[path]:
        port = request.getfixturevalue(fixture).port
        hops.append(f"ss://aes-256-gcm:{SS_PASSWORD}@127.0.0.1:{port}" if fixture == "udp_ss_server"
                    else f"socks5://127.0.0.1:{port}")
    return upstream_toml("__".join(hops)) if hops else ""


# Which answers reach the client, by path and target kind: an address
# target's only from exactly its address and port; a name's, through an
# upstream, also from its port on another address (the upstream resolved
# the name and reports the address; on the name's own flow its port is
# what tells), but a direct flow's connected socket hears the address the
# name resolved to alone. A name's answers carry the name.
@pytest.mark.parametrize("kind", ["address", "name"])
@pytest.mark.parametrize("path", list(UDP_PATHS))
def test_only_the_targets_own_answers_reach_the_client(start_service, request, path, kind):
    target = FourSourceTarget()
    handle = start_service(service_toml(extra=path_toml(request, path)))
    a = RawAssociation(proxy_of(handle))
    host = "localhost" if kind == "name" else "127.0.0.1"
    kept = {"own"} | ({"other address"} if kind == "name" and path != "direct" else set())
    try:
        a.send(host, target.port, b"hello")
        got = answers_until_quiet(a)
        assert {s: [h for h, p, data in got if data == s.encode()] for s in FourSourceTarget.SOURCES} == \
            {s: [host] if s in kept else [] for s in FourSourceTarget.SOURCES}
        assert all(port == target.port for _, port, _ in got)
    finally:
        a.close()
        target.close()


@pytest.mark.parametrize("path", ["socks5", "ss", "socks5__socks5"])
def test_strangers_do_not_keep_a_silent_targets_flow_alive(start_service, request, path):
    """Only strangers answer, at once, each datagram the client sends to a
    silent target: the flow still ends once its target has said nothing for
    target_idle_timeout, and the next datagram goes out on a new flow (the
    target sees a new source)."""
    target = FourSourceTarget(silent=True)
    handle = start_service(service_toml('target_idle_timeout = "1s"\n', extra=path_toml(request, path)))
    a = RawAssociation(proxy_of(handle))
    try:
        deadline = time.monotonic() + 6
        while len(set(target.sources)) < 2 and time.monotonic() < deadline:
            a.send("127.0.0.1", target.port, b"anyone there?")
            time.sleep(0.1)
        assert len(set(target.sources)) >= 2, "the strangers kept the silent flow alive"
        # None of the strangers' answers reached the client.
        assert answers_until_quiet(a) == []
        assert metric(handle, "corvane_udp_target_flows_total") >= 2
    finally:
        a.close()
        target.close()


def test_status_counts_associations_not_flows(start_service, echo_udp):
    handle = start_service(service_toml())
    targets = [SlowTarget() for _ in range(2)]
    associations = [RawAssociation(proxy_of(handle)) for _ in range(3)]
    try:
        for a in associations:
            a.send("127.0.0.1", echo_udp.port, b"echo")
            assert a.recv()[2] == b"echo"
            for t in targets:
                a.send("127.0.0.1", t.port, b"first")
        assert settled(handle, "corvane_udp_target_flows_active", 9) == 9
        assert handle.status()["udp_associations_active"] == 3
        assert metric(handle, "corvane_udp_associations_active") == 3
        associations.pop().close()
        assert settled(handle, "corvane_udp_associations_active", 2) == 2
        assert handle.status()["udp_associations_active"] == 2
    finally:
        for a in associations:
            a.close()
        for t in targets:
            t.close()


def forward_toml(mode_lines, protocol):
    port = udp_peers.free_udp_port()
    return port, f"""version = 1
[[listeners]]
name = "fwd"
bind = "127.0.0.1:0"
protocols = ["{protocol}"]
[listeners.udp]
bind = "127.0.0.1:{port}"
{mode_lines}
"""


def test_echo_listener_reflects_every_datagram(start_service):
    port, toml = forward_toml('mode = "echo"\n', "echo")
    start_service(toml)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        c.settimeout(TIMEOUT)
        for p in (b"a", b"b" * 1000):
            c.sendto(p, ("127.0.0.1", port))
            assert c.recvfrom(70000) == (p, ("127.0.0.1", port))


def test_fixed_target_keeps_each_clients_late_answer_to_itself(start_service):
    target = SlowTarget(delay=5.5)  # later than the forwarder waits
    port, toml = forward_toml(f'mode = "fixed_target"\nfixed_target = "127.0.0.1:{target.port}"\n', "socks5")
    start_service(toml)
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        a.sendto(b"from a", ("127.0.0.1", port))
        time.sleep(5.2)  # the forwarder gave up on a's answer
        b.sendto(b"from b", ("127.0.0.1", port))
        b.settimeout(1.5)
        with pytest.raises(socket.timeout):
            b.recvfrom(100)  # a's late answer must not come here
    finally:
        a.close()
        b.close()
        target.close()


def test_fixed_target_forwards_and_answers(start_service, echo_udp):
    port, toml = forward_toml(f'mode = "fixed-target"\nfixed_target = "127.0.0.1:{echo_udp.port}"\n', "socks5")
    start_service(toml)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
        c.settimeout(TIMEOUT)
        c.sendto(b"forward me", ("127.0.0.1", port))
        assert c.recvfrom(100) == (b"forward me", ("127.0.0.1", port))


NETNS_CHILD = r"""
import socket, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import _corvane
from udp_peers import RawAssociation
handle = _corvane.PyCorvaneService.from_toml('''version = 1
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
''').start()
host, port = handle.bound_addresses()["socks"].rsplit(":", 1)
a = RawAssociation((host, int(port)))
a.send("10.213.0.2", int(sys.argv[3]), b"over the veth")
print(a.recv()[2].decode())
a.close()
handle.shutdown()
"""


def test_direct_flows_reach_a_non_loopback_address(tmp_path, module_file):
    """In two private network namespaces joined by a veth pair: the service
    in one, a socat echo on 10.213.0.2 in the other."""
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/ip"):
        pytest.skip("needs root and ip(8) for private network namespaces")
    import subprocess
    here, peer = f"corvane-udp-a-{os.getpid()}", f"corvane-udp-b-{os.getpid()}"
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, timeout=TIMEOUT)
    try:
        run("ip", "netns", "add", here)
        run("ip", "netns", "add", peer)
        run("ip", "-n", here, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer)
        run("ip", "-n", here, "addr", "add", "10.213.0.1/24", "dev", "va")
        run("ip", "-n", peer, "addr", "add", "10.213.0.2/24", "dev", "vb")
        for ns, dev in ((here, "va"), (peer, "vb"), (here, "lo"), (peer, "lo")):
            run("ip", "-n", ns, "link", "set", dev, "up")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in (here, peer):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        pytest.skip(f"private network namespaces unavailable: {e}")
    echo = peers.spawn(["ip", "netns", "exec", peer, udp_peers.SOCAT, "UDP4-RECVFROM:7777,fork", "PIPE"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        script = tmp_path / "child.py"
        script.write_text(NETNS_CHILD)
        out = subprocess.run(["ip", "netns", "exec", here, sys.executable, str(script),
                              str(module_file.parent), os.path.dirname(__file__), "7777"],
                             capture_output=True, timeout=3 * TIMEOUT)
        assert out.stdout.decode().strip() == "over the veth", out.stderr.decode()[-2000:]
    finally:
        peers.stop(echo)
        for ns in (here, peer):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


SS_LOCAL = "/usr/bin/ss-local"


def standalone_toml(port, method, udp_extra=""):
    return f"""version = 1
[[listeners]]
name = "ss"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "{method}"
password = "{SS_PASSWORD}"
[listeners.udp]
mode = "shadowsocks_udp"
bind = "127.0.0.1:{port}"
{udp_extra}
"""


def start_ss_local(server_port, method, password=SS_PASSWORD):
    peers.need_program(SS_LOCAL)
    return peers.Daemon(lambda port: [SS_LOCAL, "-u", "-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1",
                                      "-l", str(port), "-k", password, "-m", method], name="ss-local")


@pytest.mark.parametrize("method", ["aes-256-gcm", "chacha20-ietf-poly1305"])
def test_a_chunked_client_reaches_the_echo_through_the_standalone_relay(start_service, echo_udp, method):
    port = udp_peers.free_udp_port()
    handle = start_service(standalone_toml(port, method))
    client = ChunkedClient(port, method, SS_PASSWORD)
    try:
        got = client.roundtrip(echo_udp.port)
        assert got == [(b"one", ("127.0.0.1", echo_udp.port)), (b"two" * 300, ("127.0.0.1", echo_udp.port))]
        assert settled(handle, "corvane_standalone_udp_packets_out_total", 2) == 2
        assert metric(handle, "corvane_standalone_udp_packets_in_total") == 2
        assert metric(handle, "corvane_shadowsocks_udp_packets_in_total") == 2
        assert settled(handle, "corvane_shadowsocks_udp_packets_out_total", 2) == 2
        assert metric(handle, "corvane_standalone_udp_flows_total") == 1
        assert metric(handle, "corvane_standalone_udp_flows_active") == 1
    finally:
        client.close()


@pytest.mark.parametrize("password, udp_extra, counted", [
    ("not-the-password", "", "corvane_standalone_udp_malformed_total"),
    (SS_PASSWORD, "allow_private_egress = false", "corvane_standalone_udp_rejected_total"),
], ids=["wrong-password", "loopback-refused"])
def test_the_standalone_relay_drops_what_it_cannot_serve(start_service, echo_udp, password, udp_extra, counted):
    method = "aes-128-gcm"
    port = udp_peers.free_udp_port()
    handle = start_service(standalone_toml(port, method, udp_extra))
    client = ChunkedClient(port, method, password)
    client.sock.settimeout(1.0)
    try:
        client.sendto(b"dropped", ("127.0.0.1", echo_udp.port))
        with pytest.raises(socket.timeout):
            client.recvfrom()
        assert settled(handle, counted, 1) == 1
        # Neither counts as received, and neither opens a flow.
        assert metric(handle, "corvane_standalone_udp_packets_in_total") == 0
        assert metric(handle, "corvane_standalone_udp_flows_total") == 0
    finally:
        client.close()


def test_standard_form_datagrams_are_malformed_to_the_standalone_relay(start_service, echo_udp):
    """shadowsocks-libev's ss-local seals each datagram as one block: not the
    relay's form, so nothing is forwarded and each one is counted."""
    method = "aes-128-gcm"
    port = udp_peers.free_udp_port()
    handle = start_service(standalone_toml(port, method))
    local = start_ss_local(port, method)
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", local.port)
    s.settimeout(1.0)
    try:
        s.bind(("127.0.0.1", 0))
        s.sendto(b"standard", ("127.0.0.1", echo_udp.port))
        with pytest.raises(socket.timeout):
            s.recvfrom(70000)
        assert settled(handle, "corvane_standalone_udp_malformed_total", 1) == 1
        assert metric(handle, "corvane_standalone_udp_flows_total") == 0
    finally:
        s.close()
        local.close()


@pytest.mark.parametrize("upstream", ["dante", "ss-server"])
def test_the_standalone_relay_through_an_upstream(start_service, echo_udp, udp_danted, upstream):
    """A chunked client's datagrams leave the relay through a SOCKS5
    upstream's UDP relay (Dante) or a Shadowsocks upstream (ss-server -u)."""
    method = "aes-256-gcm"
    server = None
    if upstream == "dante":
        uri = f"socks5://127.0.0.1:{udp_danted.port}"
    else:
        peers.need_program(SS_SERVER)
        server = peers.Daemon(lambda port: [SS_SERVER, "-u", "-s", "127.0.0.1", "-p", str(port), "-k", "upstream-pw",
                                            "-m", "chacha20-ietf-poly1305"], name="ss-server")
        uri = f"ss://chacha20-ietf-poly1305:upstream-pw@127.0.0.1:{server.port}"
    port = udp_peers.free_udp_port()
    handle = start_service(standalone_toml(port, method) + upstream_toml(uri))
    client = ChunkedClient(port, method, SS_PASSWORD)
    try:
        got = client.roundtrip(echo_udp.port)
        assert got == [(b"one", ("127.0.0.1", echo_udp.port)), (b"two" * 300, ("127.0.0.1", echo_udp.port))]
        assert metric(handle, "corvane_standalone_udp_flows_total") == 1
    finally:
        client.close()
        if server:
            server.close()


def test_a_standalone_relay_with_a_legacy_method_does_not_start(start_service):
    import _corvane
    # Refused when the configuration loads, before anything starts.
    with pytest.raises(_corvane.ConfigError,
                       match="listeners\\[0\\].shadowsocks.method: unknown shadowsocks method 'rc4-md5'"):
        start_service(standalone_toml(udp_peers.free_udp_port(), "rc4-md5"))


class SilentTcp:
    """A TCP port whose connections the kernel accepts and nobody answers: an
    upstream whose UDP association never comes up."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def hanging_route_toml(upstream_port, target_port):
    """Datagrams to `target_port` go through a SOCKS5 upstream that never
    answers; everything else goes directly."""
    return f"""
[[upstreams]]
id = "silent"
uri = "socks5://127.0.0.1:{upstream_port}"

[[upstream_groups]]
id = "hang"
members = ["silent"]

[[rules]]
id = "to-hang"
match = {{ destination_port = {target_port} }}
upstream_group = "hang"

[routing]
default = "direct"
"""


def answer_time(send, recv):
    start = time.monotonic()
    send()
    got = recv()
    return time.monotonic() - start, got


@pytest.mark.parametrize("path", ["shadowsocks_udp", "socks5"])
def test_a_client_whose_upstream_hangs_delays_no_other_client(start_service, echo_udp, path):
    """The first client's datagram goes to an upstream that accepts TCP and
    never answers, so its flow takes upstream_connect_timeout to fail; the
    second client's answer meanwhile comes within 50 ms."""
    silent = SilentTcp()
    hang_port = udp_peers.free_udp_port()
    routing = hanging_route_toml(silent.port, hang_port)
    method = "aes-128-gcm"
    clients = []
    try:
        if path == "shadowsocks_udp":
            port = udp_peers.free_udp_port()
            handle = start_service(standalone_toml(port, method, 'upstream_connect_timeout = "3s"') + routing)
            first, second = (ChunkedClient(port, method, SS_PASSWORD) for _ in range(2))
            clients += [first, second]

            def send(client, target_port, payload):
                client.sendto(payload, ("127.0.0.1", target_port))

            def recv(client):
                payload, source = client.recvfrom()
                return source, payload
        else:
            handle = start_service(service_toml('upstream_connect_timeout = "3s"\n', extra=routing))
            first, second = RawAssociation(proxy_of(handle)), RawAssociation(proxy_of(handle))
            clients += [first, second]

            def send(client, target_port, payload):
                client.send("127.0.0.1", target_port, payload)

            def recv(client):
                host, port, payload = client.recv()
                return (host, port), payload

        # Both flows are opened first, so only the hang is measured below.
        assert answer_time(lambda: send(second, echo_udp.port, b"warm"), lambda: recv(second))[1] == \
            (("127.0.0.1", echo_udp.port), b"warm")
        send(first, hang_port, b"into the void")
        time.sleep(0.1)  # the relay is now opening the first client's flow
        for i in range(3):
            took, got = answer_time(lambda: send(second, echo_udp.port, b"%d" % i), lambda: recv(second))
            assert got == (("127.0.0.1", echo_udp.port), b"%d" % i)
            assert took < 0.05, f"the second client waited {took:.3f} s"
        if path == "shadowsocks_udp":
            # The first client's other targets do not wait either; its
            # datagram to the hanging upstream is dropped once the flow
            # cannot be opened.
            took, got = answer_time(lambda: send(first, echo_udp.port, b"mine"), lambda: recv(first))
            assert got == (("127.0.0.1", echo_udp.port), b"mine") and took < 0.05
            assert settled(handle, "corvane_standalone_udp_rejected_total", 1) == 1
            assert metric(handle, "corvane_standalone_udp_flows_active") == 2
    finally:
        for c in clients:
            c.close()
        silent.close()


def test_the_standalone_relays_limit_counts_sessions_and_their_flows(start_service, echo_udp):
    """max_associations_global bounds both the client sessions and all
    their flows together: past it a client's datagram is dropped without an
    answer and counted as rejected."""
    other = udp_peers.SocatEcho()
    method = "aes-128-gcm"
    port = udp_peers.free_udp_port()
    handle = start_service(standalone_toml(port, method, "max_associations_global = 3"))
    clients = [ChunkedClient(port, method, SS_PASSWORD) for _ in range(4)]
    try:
        def served(client, echo):
            client.sock.settimeout(1.0)
            client.sendto(b"hi", ("127.0.0.1", echo.port))
            try:
                return client.recvfrom() == (b"hi", ("127.0.0.1", echo.port))
            except socket.timeout:
                return False

        # Two targets each for the first two clients: the third flow fills
        # the limit, so the second client's second target is refused.
        assert [served(c, e) for c in clients[:2] for e in (echo_udp, other)] == [True, True, True, False]
        # A third session fits, but not its flow; a fourth session does not.
        assert not served(clients[2], echo_udp)
        assert not served(clients[3], echo_udp)
        assert settled(handle, "corvane_standalone_udp_rejected_total", 3) == 3
        assert metric(handle, "corvane_standalone_udp_flows_active") == 3
        # Flows in use go on.
        assert served(clients[0], other)
    finally:
        for c in clients:
            c.close()
        other.close()
