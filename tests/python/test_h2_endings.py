"""HTTP/2 tunnels that end while bytes are in flight, in every order: the
target closes or resets, the client resets its TCP connection or the
stream, the relay cuts an idle direction, the service shuts down. The
service runs in a child process: a crash there is a failed test here, and
the listener must go on serving afterwards."""

import base64
import json
import os
import select
import socket
import struct
import threading
import time
import urllib.request

import h2.events
import pytest

import peers
from child_service import ChildService
from conftest import MODULE_DIR
from h2peers import H2Client

H2_TOML = """version = 1
[process]
shutdown_grace = "500ms"
[[listeners]]
name = "h2"
bind = "127.0.0.1:0"
protocols = ["h2"]
[routing]
default = "direct"
"""


class Sink:
    """Accepts and never reads. close_all() closes what it accepted (the
    kernel resets a socket closed with unread bytes), half_close_all() only
    ends its sending side."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Small buffers: the proxy's writes stall after a few hundred KiB.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted.append(s)

    def count(self):
        with self.lock:
            return len(self.accepted)

    def close_all(self):
        with self.lock:
            for s in self.accepted:
                s.close()
            self.accepted.clear()

    def read_from_all(self, n):
        """Takes `n` bytes from each accepted socket, then reads no more.
        One whose client has gone was reset: nothing more to take there."""
        with self.lock:
            for s in self.accepted:
                s.settimeout(peers.TIMEOUT)
                left = n
                while left > 0:
                    try:
                        got = s.recv(min(left, 65536))
                    except ConnectionResetError:
                        break
                    if not got:
                        break
                    left -= len(got)

    def gone_within(self, count, within):
        """Seconds until `count` of the accepted connections were reset (or
        closed both ways), or None. Asks poll() for POLLERR and POLLHUP only
        and reads nothing: a close queued behind the bytes it never takes
        never arrives, and an end of stream alone is no hang-up."""
        start = time.monotonic()
        gone = set()
        while time.monotonic() - start < within:
            with self.lock:
                accepted = list(self.accepted)
            p = select.poll()
            for s in accepted:
                p.register(s, select.POLLERR | select.POLLHUP)
            gone.update(fd for fd, _ in p.poll(10))
            if len(gone) >= count:
                return time.monotonic() - start
            if not accepted:
                time.sleep(0.01)
        return None

    def half_close_all(self):
        with self.lock:
            for s in self.accepted:
                s.shutdown(socket.SHUT_WR)

    def close(self):
        self.close_all()
        self.listener.close()


@pytest.fixture
def sink():
    s = Sink()
    yield s
    s.close()


@pytest.fixture
def service():
    svc = ChildService(MODULE_DIR, H2_TOML)
    yield svc
    svc.stop()


def fill(c, sids, chunk=16384, settle=0.5, limit=16 << 20):
    """Sends DATA on each stream until the proxy stops opening its window
    (nothing opens it for `settle` seconds) or `limit` bytes went on it.
    Received bytes are never acknowledged on stream level, so what comes
    back stays in the proxy. Bytes sent per stream."""
    sent = {sid: 0 for sid in sids}
    payload = b"x" * chunk
    quiet_since = None
    while True:
        moved = False
        for sid in sids:
            st = c.stream(sid)
            if st["reset"] is not None or sent[sid] >= limit:
                continue
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, chunk)
            if room > 0:
                c.conn.send_data(sid, payload[:room])
                sent[sid] += room
                moved = True
        c.sock.settimeout(peers.TIMEOUT)  # pump() leaves its own
        c.flush()
        if moved:
            quiet_since = None
            c.pump(lambda: True, deadline=0)
            continue
        if quiet_since is None:
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since >= settle:
            return sent
        if all(c.stream(s)["reset"] is not None or sent[s] >= limit for s in sids):
            return sent
        c.pump(lambda: False, deadline=0.05)


def reset_tcp(c):
    """Drops the connection with unread bytes: the kernel sends RST."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.sock.close()


def still_serves(service, echo):
    c = H2Client(service.addr("h2"))
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.send(sid, b"still serving")
    assert c.read(sid, 13) == b"still serving"
    c.close()


def open_tunnels(c, port, n):
    sids = [c.connect(f"127.0.0.1:{port}") for _ in range(n)]
    for sid in sids:
        assert c.answer(sid) == 200
    return sids


# Who ends the tunnels first, while the proxy holds the client's bytes for a
# target that does not read them.
SINK_ENDINGS = ["target-closes", "target-half-closes-relay-cuts", "client-resets-tcp", "client-resets-streams",
                "client-ends-streams", "shutdown"]


@pytest.mark.parametrize("ending", SINK_ENDINGS)
def test_tunnels_to_a_target_that_never_reads(service, sink, echo, ending):
    c = H2Client(service.addr("h2"))
    sids = open_tunnels(c, sink.port, 5)
    sent = fill(c, sids)
    assert all(n > 0 for n in sent.values())
    if ending == "target-closes":
        sink.close_all()
        c.pump(lambda: all(c.stream(s)["reset"] is not None or c.stream(s)["ended"] for s in sids), deadline=5)
    elif ending == "target-half-closes-relay-cuts":
        # The downstream direction ends; the upstream one, stuck writing the
        # lent bytes, is cut by the relay a second later.
        sink.half_close_all()
        c.pump(lambda: all(c.stream(s)["reset"] is not None for s in sids), deadline=5)
    elif ending == "client-resets-tcp":
        reset_tcp(c)
    elif ending == "client-resets-streams":
        for sid in sids:
            c.conn.reset_stream(sid)
        c.flush()
    elif ending == "client-ends-streams":
        for sid in sids:
            c.conn.end_stream(sid)
        c.flush()
        sink.close_all()
    elif ending == "shutdown":
        code, errors = service.stop()
        assert code == 0, errors
        return
    time.sleep(2)
    assert service.alive(), service.errors()
    if ending != "client-resets-tcp":
        c.close()
    sink.close_all()
    still_serves(service, echo)
    assert service.alive(), service.errors()
    code, errors = service.stop()
    assert code == 0, errors


ADMIN_TOML = H2_TOML + '[admin]\nbind = "127.0.0.1:0"\n'


def active_connections(svc):
    with urllib.request.urlopen(f"http://{svc.addresses['_admin']}/-/status", timeout=peers.TIMEOUT) as r:
        return json.loads(r.read())["active_connections"]


def wait_for_no_connection(svc, within):
    """Seconds until the service holds no connection, or None."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        if active_connections(svc) == 0:
            return time.monotonic() - start
        time.sleep(0.05)
    return None


def client_goes(c, how):
    if how == "reset":
        reset_tcp(c)
    elif how == "close":
        # FIN, no GOAWAY.
        c.sock.shutdown(socket.SHUT_WR)
        c.sock.close()
    else:
        c.conn.close_connection()
        c.flush()
        c.sock.close()


# A connection's tunnels end with it, however it goes, even while their
# writes towards a target that never reads are blocked (the target would
# otherwise have to close first).
@pytest.mark.parametrize("streams", [1, 3])
@pytest.mark.parametrize("how", ["reset", "close", "goaway"])
def test_tunnels_end_with_their_connection(sink, how, streams):
    svc = ChildService(MODULE_DIR, ADMIN_TOML)
    try:
        c = H2Client(svc.addr("h2"))
        sids = open_tunnels(c, sink.port, streams)
        sent = fill(c, sids)
        assert all(n > 0 for n in sent.values())
        assert active_connections(svc) == 1
        client_goes(c, how)
        took = wait_for_no_connection(svc, 3)
        assert took is not None, "the tunnels outlived their connection"
        assert took <= 1.0, f"the tunnels ended {took:.2f} s after their connection"
        assert svc.alive(), svc.errors()
    finally:
        code, errors = svc.stop()
    assert code == 0, errors


H2_HOP_FRONT_TOML = """version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[[upstreams]]
id = "up"
uri = "h2://127.0.0.1:{port}"
[[upstream_groups]]
id = "chain"
members = ["up"]
[routing]
default = "chain"
[admin]
bind = "127.0.0.1:0"
"""


# However the client goes, the target of each of its tunnels sees it within
# a second, though it never reads and its tunnel is blocked writing towards
# it: the tunnel's outbound side is reset, not closed behind the bytes the
# target never takes. A stream reset ends its tunnel alone; the h2:// hop
# ends its streams so when its own client goes, and the service behind it
# lets go too.
@pytest.mark.parametrize("how,streams", [("reset", 1), ("reset", 3), ("close", 1), ("close", 3), ("goaway", 1),
                                         ("goaway", 3), ("rst-stream", 1), ("socks5-to-h2-hop", 1)])
def test_a_target_that_never_reads_sees_its_client_go(sink, echo, how, streams):
    # The hop keeps its connection for further tunnels; the listener closes
    # it a second after its last tunnel ended.
    svc = ChildService(MODULE_DIR, ADMIN_TOML + '[timeouts]\nhandshake = "1s"\n')
    services = [svc]
    try:
        if how == "socks5-to-h2-hop":
            front = ChildService(MODULE_DIR, H2_HOP_FRONT_TOML.format(port=svc.addr("h2")[1]))
            services.insert(0, front)
            s = peers.socks5_tunnel(front.addresses["entry"], sink.port)
            assert peers.push_until_held(s) < 64 << 20
            assert [active_connections(x) for x in services] == [1, 1]
            peers.reset(s)
        else:
            c = H2Client(svc.addr("h2"))
            sids = open_tunnels(c, sink.port, streams)
            if how == "rst-stream":
                (beside,) = open_tunnels(c, echo.port, 1)
            sent = fill(c, sids)
            assert all(n > 0 for n in sent.values())
            if how == "rst-stream":
                c.conn.reset_stream(sids[0])
                c.flush()
            else:
                client_goes(c, how)
        took = sink.gone_within(streams, 3)
        assert took is not None, "the target never saw its client go"
        print(f"the target saw its client go {took:.3f} s after")
        assert took <= 1.0, f"the target saw its client go {took:.2f} s after"
        if how == "rst-stream":
            c.send(beside, b"still echoing")
            assert c.read(beside, 13) == b"still echoing"
            c.close()
        for x in services:
            assert wait_for_no_connection(x, 3) is not None, "a tunnel outlived its client"
            assert x.alive(), x.errors()
    finally:
        stopped = [x.stop() for x in services]
    assert all(code == 0 for code, _ in stopped), stopped


# An END_STREAM is a half-close, also while the tunnel is blocked writing
# towards a target that has not read yet: nothing is reset, the target gets
# every byte and the end, and its answer comes back.
def test_end_stream_while_the_target_does_not_read_is_a_half_close(sink):
    svc = ChildService(MODULE_DIR, H2_TOML)
    try:
        c = H2Client(svc.addr("h2"))
        (sid,) = open_tunnels(c, sink.port, 1)
        sent = fill(c, [sid])[sid]
        c.conn.end_stream(sid)
        c.flush()
        # Long enough for the relay to look at the client several times.
        assert sink.gone_within(1, 1.5) is None, "the target was reset"
        (target,) = sink.accepted
        target.settimeout(peers.TIMEOUT)
        got = 0
        while chunk := target.recv(1 << 20):
            got += len(chunk)
        assert got == sent
        target.sendall(b"answer")
        target.shutdown(socket.SHUT_WR)
        assert c.read(sid, 6) == b"answer"
        assert c.pump(lambda: c.stream(sid)["ended"]), c.stream(sid)
        assert c.stream(sid)["reset"] is None
        c.close()
        assert svc.alive(), svc.errors()
    finally:
        code, errors = svc.stop()
    assert code == 0, errors


@pytest.mark.parametrize("ending", ["client-resets-tcp", "client-resets-stream", "shutdown"])
def test_busy_echo_tunnels_ended_by_the_client_or_shutdown(service, echo, ending):
    rounds = 1 if ending == "shutdown" else 10
    for _ in range(rounds):
        c = H2Client(service.addr("h2"))
        sids = open_tunnels(c, echo.port, 2)
        # The echo sends everything back; nothing is acknowledged, so the
        # proxy holds bytes both ways when the ending comes.
        fill(c, sids, settle=0.2, limit=8 << 20)
        if ending == "client-resets-tcp":
            reset_tcp(c)
        elif ending == "client-resets-stream":
            for sid in sids:
                c.conn.reset_stream(sid)
            c.flush()
            time.sleep(0.1)
            c.close()
        else:
            code, errors = service.stop()
            assert code == 0, errors
            return
    time.sleep(1)
    assert service.alive(), service.errors()
    still_serves(service, echo)
    code, errors = service.stop()
    assert code == 0, errors


# ---- memory a client can make the listener hold ----

AUTH_TOML = H2_TOML.replace('protocols = ["h2"]\n',
                            'protocols = ["h2"]\n[listeners.auth]\ntype = "password"\nusername = "hu"\npassword = "hp"\n')
CREDENTIALS = [("proxy-authorization", "Basic " + base64.b64encode(b"hu:hp").decode())]


class DripClient(H2Client):
    """Counts PING acknowledgements: each one-byte DATA frame is followed by
    a PING and the next is sent only once it is answered, so each frame
    arrives in a read of its own."""

    def __init__(self, addr):
        super().__init__(addr)
        self.acks = 0

    def on_event(self, ev):
        if isinstance(ev, h2.events.PingAckReceived):
            self.acks += 1
        super().on_event(ev)

    def drip(self, sid, frames):
        for i in range(frames):
            if self.conn.local_flow_control_window(sid) < 1 or self.stream(sid)["reset"] is not None:
                return i
            self.conn.send_data(sid, b"x")
            self.conn.ping(b"%08d" % (i % 10**8))
            self.flush()
            want = self.acks + 1
            if not self.pump(lambda: self.acks >= want):
                return i
        return frames


DRIP_FRAMES = 4000
DRIP_CONNECTIONS = 6
# Each one-byte frame used to hold a whole read buffer (32 KiB, of which
# the read touched one page): these drips took about 94 MiB of RSS.
RSS_BOUND = 32 << 20


@pytest.mark.parametrize("target", ["refused-without-credentials", "tunnel-to-a-target-that-never-reads"])
def test_one_byte_drip_holds_bytes_not_buffers(sink, target):
    svc = ChildService(MODULE_DIR, AUTH_TOML)
    try:
        addr = svc.addr("h2")
        # A first connection and tunnel, so the baseline has what any
        # connection costs.
        warm = H2Client(addr)
        sid = warm.connect(f"127.0.0.1:{sink.port}", CREDENTIALS)
        assert warm.answer(sid) == 200
        warm.close()
        time.sleep(0.3)
        baseline = svc.rss_bytes()

        clients = [DripClient(addr) for _ in range(DRIP_CONNECTIONS)]
        sids = []
        for c in clients:
            if target.startswith("refused"):
                sid = c.connect(f"127.0.0.1:{sink.port}")
                assert c.answer(sid) == 407
            else:
                sid = c.connect(f"127.0.0.1:{sink.port}", CREDENTIALS)
                assert c.answer(sid) == 200
                # The target's and the proxy's socket buffers fill first, so
                # the relay stalls and the dripped bytes stay in the proxy.
                fill(c, [sid])
            sids.append(sid)
        if not target.startswith("refused"):
            # Room in the stream windows again, and the target's buffers
            # full again once the relay has passed on what it held.
            sink.read_from_all(3 << 20)
            for c in clients:
                c.pump(lambda: False, deadline=0.3)
        counts = [0] * len(clients)

        def run(i):
            counts[i] = clients[i].drip(sids[i], DRIP_FRAMES)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        grown = svc.rss_bytes() - baseline
        print(f"RSS {baseline >> 20} MiB before the drip, grew by {grown / (1 << 20):.1f} MiB")
        assert svc.alive(), svc.errors()
        if target.startswith("refused"):
            # A refused stream is ended: the drip stops at its reset, or
            # runs on into nothing held.
            assert all(c.stream(s)["reset"] is not None or n == DRIP_FRAMES for c, s, n in zip(clients, sids, counts))
        else:
            assert counts == [DRIP_FRAMES] * len(clients)
        assert grown < RSS_BOUND, f"RSS grew by {grown >> 20} MiB"
        for c in clients:
            c.close()
    finally:
        code, errors = svc.stop()
    assert code == 0, errors


ROUNDS = 6
ROUND_CONNECTIONS = 6
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "") or bool(os.environ.get("CORVANE_SANITIZED_PYTHON"))


def test_memory_of_closed_connections_is_given_back_round_after_round(sink):
    """Rounds of authenticated connections whose tunnels fill their windows
    towards targets that never read, then close: what they held does not
    stay with the service, and the service does not grow round by round."""
    svc = ChildService(MODULE_DIR, AUTH_TOML + '[admin]\nbind = "127.0.0.1:0"\n')
    try:
        addr = svc.addr("h2")
        baseline = svc.rss_bytes()
        peaks, after = [], []
        for _ in range(ROUNDS):
            clients = [H2Client(addr) for _ in range(ROUND_CONNECTIONS)]

            def run(c):
                sids = [c.connect(f"127.0.0.1:{sink.port}", CREDENTIALS) for _ in range(8)]
                for sid in sids:
                    assert c.answer(sid) == 200
                fill(c, sids)

            threads = [threading.Thread(target=run, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peaks.append(svc.rss_bytes())
            for c in clients:
                c.close()
            assert wait_for_no_connection(svc, 3) is not None, "tunnels outlived their connections"
            sink.close_all()
            time.sleep(0.5)
            after.append(svc.rss_bytes())
        mib = [f"{p >> 20}/{a >> 20}" for p, a in zip(peaks, after)]
        print(f"RSS {baseline >> 20} MiB at start; peak/after close per round (MiB): {' '.join(mib)}")
        assert svc.alive(), svc.errors()
        # Bounded: later rounds leave no more behind than the second did,
        # give or take a tenth of what one round holds.
        held = min(peaks) - baseline
        assert max(after[2:]) <= after[1] + held // 10, mib
        if not SANITIZED:
            # Given back (the sanitizer's allocator keeps what it freed).
            assert max(after) - baseline < held // 4, mib
    finally:
        code, errors = svc.stop()
    assert code == 0, errors


def test_idle_connections_give_their_read_buffers_back(service, sink):
    addr = service.addr("h2")
    warm = H2Client(addr)
    sid = warm.connect(f"127.0.0.1:{sink.port}")
    assert warm.answer(sid) == 200
    warm.close()
    time.sleep(0.5)
    baseline = service.rss_bytes()
    # Bulk bursts the target never reads: each connection's reads fill
    # large buffers that its stream holds, until the windows close.
    clients = [H2Client(addr) for _ in range(8)]
    sids = [c.connect(f"127.0.0.1:{sink.port}") for c in clients]
    for c, sid in zip(clients, sids):
        assert c.answer(sid) == 200
        fill(c, [sid], chunk=65536, settle=0.3)
    busy = service.rss_bytes() - baseline
    # The tunnels end; the connections stay open and idle.
    for c, sid in zip(clients, sids):
        c.conn.reset_stream(sid)
        c.flush()
    sink.close_all()
    time.sleep(3)
    idle = service.rss_bytes() - baseline
    print(f"RSS {baseline >> 20} MiB, {busy / (1 << 20):.1f} MiB more while busy, {idle / (1 << 20):.1f} MiB when idle")
    assert service.alive(), service.errors()
    # Before they gave it back, these eight kept about 24 MiB.
    assert idle < 12 << 20, f"idle connections keep {idle >> 20} MiB"
    for c in clients:
        c.close()
