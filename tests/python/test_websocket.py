"""WebSocket tunnels end to end: python3-websockets as the client of our
websocket listener and as the server behind our ws:// hop, our hop into our
own listener (plain and wss with a CA made here), and v2ray's WebSocket
transport carrying Shadowsocks behind the chain [ws hop, ss hop]."""

import asyncio
import base64
import json
import os
import socket
import threading

import pytest

import peers
from peers import BIG, BODY, TIMEOUT, curl

websockets = pytest.importorskip("websockets")
from websockets.exceptions import ConnectionClosed, InvalidStatusCode  # noqa: E402

MAX = 8 * 1024 * 1024
V2RAY = "/usr/bin/v2ray"


def ws_listener_toml(target, extra="", name="ws"):
    return f"""version = 1
[[listeners]]
name = "{name}"
bind = "127.0.0.1:0"
protocols = ["websocket"]
fixed_target = "{target}"
{extra}
[routing]
default = "direct"
"""


def front_toml(uri):
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["up"]

[routing]
default = "chain"
"""


AUTH = '[listeners.auth]\ntype = "password"\nusername = "wu"\npassword = "wp:x"\n'


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT * 2))


class Sink:
    """A TCP target that keeps what one client sends until its end."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(TIMEOUT * 2)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(TIMEOUT * 2)
            try:
                while chunk := conn.recv(1 << 16):
                    self.data += chunk
                self.ended.set()
            except OSError:
                pass

    def close(self):
        self.sock.close()


@pytest.fixture
def sink():
    s = Sink()
    yield s
    s.close()


def ws_url(handle, name="ws", scheme="ws"):
    return f"{scheme}://{handle.bound_addresses()[name]}/"


# ---------------------------------------------------------------------------
# python3-websockets as the client of our listener.

def test_listener_relays_binary_skips_text_and_empty_answers_ping(start_service, echo):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}"))

    async def go():
        async with websockets.connect(ws_url(handle), max_size=None) as ws:
            sent = b""
            for i, size in enumerate([1, 100, 70000, 3]):
                part = bytes([i + 1]) * size
                await ws.send(part)
                sent += part
                # Neither a Text message nor an empty Binary one reaches the target,
                # and neither ends the stream.
                await ws.send("text between binaries")
                await ws.send(b"")
            pong = await ws.ping(b"payload")
            await ws.send(b"after-ping")
            sent += b"after-ping"
            got = b""
            while len(got) < len(sent):
                msg = await ws.recv()
                assert isinstance(msg, bytes)
                got += msg
            await asyncio.wait_for(pong, TIMEOUT)
            return sent, got

    sent, got = run(go())
    assert got == sent


@pytest.mark.parametrize("size,delivered", [(MAX, True), (MAX + 1, False)])
def test_message_limit(start_service, sink, size, delivered):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{sink.port}"))

    async def go():
        """The close code the listener ends with, None after our own close."""
        try:
            async with websockets.connect(ws_url(handle)) as ws:
                await ws.send(b"\x5a" * size)
                if delivered:
                    return None
                await asyncio.wait_for(ws.recv(), TIMEOUT)
        except ConnectionClosed as closed:
            return closed.rcvd.code if closed.rcvd else -1
        return None

    code = run(go())
    if delivered:
        assert code is None
        assert sink.ended.wait(TIMEOUT)
        assert len(sink.data) == size and set(sink.data) == {0x5A}
    else:
        assert code == 1009  # message too big
        assert not sink.data


def test_close_ends_the_stream(start_service, sink):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{sink.port}"))

    async def go():
        ws = await websockets.connect(ws_url(handle))
        await ws.send(b"first")
        await ws.send(b"second")
        await ws.close()

    run(go())
    assert sink.ended.wait(TIMEOUT)
    assert bytes(sink.data) == b"firstsecond"


def test_a_client_that_resets_while_its_push_is_held_ends_the_tunnel(start_service):
    # The target never reads, so the listener's relay is blocked writing and
    # reads nothing more from the client; the client's reset must still end
    # the tunnel. The client is a raw socket (its reset is the point).
    target = peers.NeverReads()
    try:
        handle = start_service(ws_listener_toml(f"127.0.0.1:{target.port}"))
        host, port = handle.bound_addresses()["ws"].rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert peers.recv_head(s).startswith(b"HTTP/1.1 101 ")
        # Binary messages of 60000 bytes, masked with a zero key.
        payload = 60000
        frame = b"\x82\xfe" + payload.to_bytes(2, "big") + b"\x00" * 4 + b"x" * payload
        assert peers.push_until_held(s, chunk=frame) < 64 << 20  # held up on the way
        assert handle.status()["active_connections"] == 1
        peers.reset(s)
        assert peers.wait_for_idle(handle, deadline=2), handle.status()
    finally:
        target.close()


def test_a_client_that_resets_while_its_push_is_held_ends_our_hops_tunnel_too(start_service):
    # Through our ws:// hop into our listener: the listener's relay reads
    # nothing from the hop while its write is blocked, so it must learn of
    # the end from the hop's side of their connection.
    target = peers.NeverReads()
    try:
        hop = start_service(ws_listener_toml(f"127.0.0.1:{target.port}"))
        entry = start_service(front_toml(ws_url(hop)))
        peers.reset_while_held_ends_both(entry, hop, target.port)
    finally:
        target.close()


class Responder:
    """A TCP target that answers a request line with RESPONSE, ends its
    direction, and keeps what the client sends afterwards until the client's
    end. Connections that end without a request (a readiness probe passed
    on by a peer) are ignored."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.received = bytearray()
        self.ended = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(TIMEOUT * 2)
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(TIMEOUT * 2)
            got = bytearray()
            try:
                while b"\n" not in got:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        return
                    got += chunk
                conn.sendall(RESPONSE)
                conn.shutdown(socket.SHUT_WR)
                while chunk := conn.recv(1 << 16):
                    got += chunk
                self.received = got
                self.ended.set()
            except OSError:
                pass

    def close(self):
        self.sock.close()


RESPONSE = bytes(range(256)) * 1200  # several relay reads and WebSocket messages


@pytest.fixture
def responder():
    r = Responder()
    yield r
    r.close()


async def tick_until(stop, send):
    # Keeps the client's direction busy, so the listener's idle cut of a
    # remaining direction never fires: only the listener's own Close can end
    # the exchange. Returns what was sent.
    sent = []
    n = 0
    while not stop.is_set():
        tick = b"tick-%d;" % n
        try:
            await send(tick)
        except ConnectionClosed:
            break
        sent.append(tick)
        n += 1
        try:
            await asyncio.wait_for(stop.wait(), 0.05)
        except asyncio.TimeoutError:
            pass
    return b"".join(sent)


def test_target_end_sends_close_after_the_whole_response(start_service, responder):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{responder.port}"))

    async def go():
        ws = await websockets.connect(ws_url(handle), max_size=None)
        await ws.send(b"request\n")
        closed = asyncio.Event()
        ticks = asyncio.ensure_future(tick_until(closed, ws.send))
        got = bytearray()
        try:
            while True:
                got += await ws.recv()
        except ConnectionClosed:
            pass
        closed.set()
        sent = await ticks
        await ws.wait_closed()
        return bytes(got), ws.close_code, sent

    got, code, sent = run(go())
    assert got == RESPONSE
    # A Close frame with its status, not a dropped connection (1006).
    assert code == 1000
    # The client's direction ran on until its own Close: every tick it sent
    # before that reached the target, then the target saw the end.
    assert responder.ended.wait(TIMEOUT)
    assert bytes(responder.received) == b"request\n" + sent


@pytest.mark.parametrize("header,accepted", [
    (basic("wu:wp:x"), True),
    ("basic " + base64.b64encode(b"wu:wp:x").decode(), False),
    (basic("wu:wrong"), False),
    ("Basic !!!!", False),
    (None, False),
])
def test_auth_header_table(start_service, echo, header, accepted):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}", AUTH))

    async def go():
        headers = {"Proxy-Authorization": header} if header else {}
        try:
            async with websockets.connect(ws_url(handle), extra_headers=headers) as ws:
                await ws.send(b"ping")
                return await ws.recv()
        except InvalidStatusCode as refused:
            return refused.status_code

    result = run(go())
    assert result == (b"ping" if accepted else 407)


def test_auth_reuse_admits_a_known_address(echo):
    import _corvane

    handle = _corvane.PyCorvaneService.from_toml(
        ws_listener_toml(f"127.0.0.1:{echo.port}", AUTH)).start_with_compatibility_options(
        auth_timeout_seconds=60, system_proxy=False)
    try:
        async def once(headers):
            try:
                async with websockets.connect(ws_url(handle), extra_headers=headers) as ws:
                    await ws.send(b"x")
                    return await ws.recv()
            except InvalidStatusCode as refused:
                return refused.status_code

        assert run(once({})) == 407
        assert run(once({"Proxy-Authorization": basic("wu:wp:x")})) == b"x"
        assert run(once({})) == b"x"
    finally:
        handle.shutdown()


def test_listener_without_fixed_target_closes_each_connection(start_service):
    toml = ws_listener_toml("x:1").replace('fixed_target = "x:1"\n', "")
    handle = start_service(toml)
    host, port = handle.bound_addresses()["ws"].rsplit(":", 1)
    # Closed before any handshake byte: the client has sent nothing yet.
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        assert s.recv(100) == b""


@pytest.mark.parametrize("sent", [b"", b"GET / HTTP/1.1\r\nHost: x\r\n"])
def test_handshake_deadline(start_service, echo, sent):
    handle = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}") + '[timeouts]\nhandshake = "1s"\n')
    host, port = handle.bound_addresses()["ws"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(sent)
        # A client that never completes its upgrade is let go at the deadline.
        assert s.recv(100) == b""
    assert peers.wait_for_idle(handle)


# ---------------------------------------------------------------------------
# python3-websockets as the server behind our hop.

class RelayServer:
    """A websockets server that relays each tunnel to one fixed TCP target
    and keeps each upgrade request's path and headers."""

    def __init__(self, target_port, host="127.0.0.1", status=None):
        self.requests = []
        self.target_port = target_port
        self.status = status
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def process_request(path, headers):
            self.requests.append((path, dict(headers.raw_items())))
            if self.status:
                return self.status, [], b"no\n"
            return None

        async def handler(ws, path=None):
            reader, writer = await asyncio.open_connection("127.0.0.1", self.target_port)

            async def up():
                async for msg in ws:
                    writer.write(msg)
                    await writer.drain()
                writer.write_eof()

            async def down():
                while chunk := await reader.read(1 << 16):
                    await ws.send(chunk)
                await ws.close()

            await asyncio.gather(up(), down(), return_exceptions=True)
            writer.close()

        async def start():
            self.server = await websockets.serve(handler, host, 0, process_request=process_request,
                                                 max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(start(), self.loop)
        assert started.wait(TIMEOUT)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_hop_through_websockets_server(start_service, origin, host):
    try:
        relay = RelayServer(origin.port, host=host)
    except OSError as e:
        pytest.skip(f"no {host}: {e}")
    try:
        authority = f"[{host}]:{relay.port}" if ":" in host else f"{host}:{relay.port}"
        front = start_service(front_toml(f"ws://{authority}"))
        addr = front.bound_addresses()["entry"]
        assert curl("--socks5-hostname", addr, f"http://localhost:{origin.port}/").stdout == BODY
        assert curl("-x", f"http://{addr}", f"http://127.0.0.1:{origin.port}/big").stdout == BIG
        path, headers = relay.requests[0]
        assert path == "/"
        assert headers["Host"] == authority
        assert headers["Sec-WebSocket-Version"] == "13"
        # Nothing beyond the upgrade itself: no Origin, agent or extension.
        assert set(headers) == {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}
    finally:
        relay.close()


def test_hop_refused_upgrade(origin):
    import _corvane

    relay = RelayServer(origin.port, status=404)
    try:
        connector = _corvane.PyOutboundConnector.from_toml(
            f'version = 1\n[[upstreams]]\nid = "up"\nuri = "ws://127.0.0.1:{relay.port}"\n')
        with pytest.raises(_corvane.ConnectionError) as info:
            connector.connect_tcp("127.0.0.1", origin.port, timeout=TIMEOUT)
        assert "hop 0: WebSocket handshake failed: connection failed: " in str(info.value)
    finally:
        relay.close()


# ---------------------------------------------------------------------------
# Our hop into our own listener.

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = peers.make_server_pki(tmp_path_factory.mktemp("ws-pki"), "corvane ws test CA")
    return lambda name: str(d / name)


@pytest.mark.parametrize("secure", [False, True])
def test_our_hop_into_our_listener(start_service, echo, pki, monkeypatch, secure):
    # The hop trusts the platform store; this run's CA stands in for it.
    monkeypatch.setenv("SSL_CERT_FILE", pki("ca.pem"))
    tls = f'[listeners.tls]\ncert = "{pki("server.pem")}"\nkey = "{pki("server.key")}"\n' if secure else ""
    server = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}", AUTH + tls))
    port = server.bound_addresses()["ws"].rsplit(":", 1)[1]
    scheme = "wss" if secure else "ws"
    front = start_service(front_toml(f"{scheme}://127.0.0.1:{port}"))
    addr = front.bound_addresses()["entry"]
    host, fport = addr.rsplit(":", 1)
    # The hop sends no credentials: the listener with a login refuses it.
    with socket.create_connection((host, int(fport)), timeout=TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        assert peers.recv_exactly(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + int(echo.port).to_bytes(2, "big"))
        reply = peers.recv_exactly(s, 10)
        assert reply[1] != 0

    open_server = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}", tls, name="open"))
    oport = open_server.bound_addresses()["open"].rsplit(":", 1)[1]
    front = start_service(front_toml(f"{scheme}://127.0.0.1:{oport}"))
    host, fport = front.bound_addresses()["entry"].rsplit(":", 1)
    with socket.create_connection((host, int(fport)), timeout=TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        assert peers.recv_exactly(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + int(echo.port).to_bytes(2, "big"))
        assert peers.recv_exactly(s, 10)[1] == 0
        s.sendall(BIG)
        assert peers.recv_exactly(s, len(BIG)) == BIG


def test_wss_hop_refuses_an_unknown_certificate(start_service, echo, pki, monkeypatch):
    # Without this run's CA in the trust store the listener's certificate is unknown.
    empty = pki("empty.pem")
    open(empty, "w").close()
    monkeypatch.setenv("SSL_CERT_FILE", empty)
    monkeypatch.setenv("SSL_CERT_DIR", os.path.dirname(empty))
    tls = f'[listeners.tls]\ncert = "{pki("server.pem")}"\nkey = "{pki("server.key")}"\n'
    server = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}", tls))
    port = server.bound_addresses()["ws"].rsplit(":", 1)[1]
    import _corvane
    connector = _corvane.PyOutboundConnector.from_toml(
        f'version = 1\n[[upstreams]]\nid = "up"\nuri = "wss://127.0.0.1:{port}"\n')
    with pytest.raises(_corvane.ConnectionError) as info:
        connector.connect_tcp("127.0.0.1", echo.port, timeout=TIMEOUT)
    assert "hop 0: tls handshake failed" in str(info.value)


def test_insecure_wss_hop_is_refused(start_service, echo, pki):
    tls = f'[listeners.tls]\ncert = "{pki("server.pem")}"\nkey = "{pki("server.key")}"\n'
    server = start_service(ws_listener_toml(f"127.0.0.1:{echo.port}", tls))
    port = server.bound_addresses()["ws"].rsplit(":", 1)[1]
    import _corvane
    connector = _corvane.PyOutboundConnector.from_toml(
        f'version = 1\n[[upstreams]]\nid = "up"\nuri = "wss://127.0.0.1:{port}?insecure=true"\n')
    with pytest.raises(_corvane.ConnectionError) as info:
        connector.connect_tcp("127.0.0.1", echo.port, timeout=TIMEOUT)
    assert "insecure=true requires the insecure-tls feature" in str(info.value)


# ---------------------------------------------------------------------------
# v2ray: Shadowsocks inside its WebSocket transport.

def v2ray_daemon(config_for_port):
    peers.need_program(V2RAY)
    return peers.Daemon(lambda port: [V2RAY, "-config", "{config}"], lambda port: json.dumps(config_for_port(port)),
                        name="v2ray")


def test_chain_ws_then_ss_into_v2ray(start_service, origin):
    v2ray = v2ray_daemon(lambda port: {
        "log": {"loglevel": "warning"},
        "inbounds": [{
            "listen": "127.0.0.1", "port": port, "protocol": "shadowsocks",
            "settings": {"method": "aes-128-gcm", "password": "v2-ws-pw", "network": "tcp"},
            "streamSettings": {"network": "ws", "wsSettings": {"path": "/"}},
        }],
        "outbounds": [{"protocol": "freedom"}],
    })
    try:
        port = v2ray.port
        front = start_service(front_toml(f"ws://127.0.0.1:{port}__ss://aes-128-gcm:v2-ws-pw@127.0.0.1:{port}"))
        addr = front.bound_addresses()["entry"]
        assert curl("--socks5-hostname", addr, f"http://localhost:{origin.port}/").stdout == BODY
        assert curl("-x", f"http://{addr}", f"http://127.0.0.1:{origin.port}/big").stdout == BIG
    finally:
        v2ray.close()


def test_v2ray_client_sees_the_end_of_a_response(start_service, responder):
    # v2ray's WebSocket transport as the client of our listener, Shadowsocks
    # inside it into our own Shadowsocks listener, then to the target. The
    # end reaches v2ray's client at once (before, nothing ended it until the
    # client gave up). v2ray itself drops what it still holds of a response
    # when the server's Close follows the last bytes closely (its own server
    # holds its end about a second), so only an in-order prefix is certain.
    peers.need_program(V2RAY)
    ss_port = peers.free_port()
    handle = start_service(ws_listener_toml(f"127.0.0.1:{ss_port}") + f"""
[[listeners]]
name = "ss"
bind = "127.0.0.1:{ss_port}"
protocols = ["shadowsocks"]

[listeners.shadowsocks]
method = "aes-128-gcm"
password = "v2-ws-pw"
""")
    ws_port = int(handle.bound_addresses()["ws"].rsplit(":", 1)[1])
    v2ray = v2ray_daemon(lambda port: {
        "log": {"loglevel": "warning"},
        "inbounds": [{
            "listen": "127.0.0.1", "port": port, "protocol": "dokodemo-door",
            "settings": {"address": "127.0.0.1", "port": responder.port, "network": "tcp"},
        }],
        "outbounds": [{
            "protocol": "shadowsocks",
            "settings": {"servers": [{"address": "127.0.0.1", "port": ws_port, "method": "aes-128-gcm",
                                      "password": "v2-ws-pw"}]},
            "streamSettings": {"network": "ws", "wsSettings": {"path": "/"}},
        }],
    })
    try:
        with socket.create_connection(("127.0.0.1", v2ray.port), timeout=TIMEOUT) as s:
            s.sendall(b"request\n")
            got = bytearray()
            while chunk := s.recv(1 << 16):
                got += chunk
        assert got and RESPONSE.startswith(bytes(got))
        # Our side passed the whole response on, then saw the client's end.
        assert responder.ended.wait(TIMEOUT)
        assert bytes(responder.received) == b"request\n"
    finally:
        v2ray.close()
