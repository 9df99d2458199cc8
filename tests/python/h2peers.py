"""HTTP/2 counterparts scripted with python3-h2: a CONNECT client for the
h2 listener, and a stub HTTP/2 proxy whose CONNECT streams echo what they
receive, with a scripted answer, stream limit and GOAWAY."""

import select
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

TIMEOUT = 10


class H2Client:
    """One HTTP/2 client connection. Flow control is granted for every
    stream except those in `stalled` (their bytes stay unacknowledged at
    stream level; the connection window is always returned)."""

    def __init__(self, addr, tls=None, rcvbuf=None):
        """`tls`: an ssl.SSLContext to speak through, for a TLS listener;
        `rcvbuf`: the socket's receive buffer (SO_RCVBUF, set before it
        connects, so that its window is small from the start)."""
        if rcvbuf is None:
            self.sock = socket.create_connection(addr, timeout=TIMEOUT)
        else:
            self.sock = socket.socket(socket.AF_INET6 if ":" in addr[0] else socket.AF_INET)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(TIMEOUT)
            self.sock.connect(addr)
        if tls:
            self.sock = tls.wrap_socket(self.sock)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                            validate_outbound_headers=False))
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}
        self.stalled = set()
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def stream(self, sid):
        return self.streams.setdefault(sid, {"status": None, "headers": {}, "data": bytearray(), "ended": False,
                                            "reset": None, "unacked": 0})

    def pump(self, until, deadline=TIMEOUT):
        end = time.monotonic() + deadline
        while not until():
            if self.closed:
                return False
            remaining = end - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            if not chunk:
                self.closed = True
                return until()
            try:
                events = self.conn.receive_data(chunk)
            except h2.exceptions.ProtocolError:
                # python-h2 takes nothing after a GOAWAY, though the server
                # may still finish the streams the GOAWAY let through.
                if self.conn.state_machine.state != h2.connection.ConnectionState.CLOSED:
                    raise
                self.closed = True
                return until()
            for ev in events:
                self.on_event(ev)
            self.flush()
        return True

    def on_event(self, ev):
        if isinstance(ev, h2.events.ResponseReceived):
            st = self.stream(ev.stream_id)
            st["headers"] = dict(ev.headers)
            st["status"] = int(st["headers"][":status"])
        elif isinstance(ev, h2.events.DataReceived):
            st = self.stream(ev.stream_id)
            st["data"] += ev.data
            if ev.stream_id in self.stalled:
                st["unacked"] += ev.flow_controlled_length
                self.conn.increment_flow_control_window(ev.flow_controlled_length)
            elif ev.flow_controlled_length:
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.stream(ev.stream_id)["ended"] = True
        elif isinstance(ev, h2.events.StreamReset):
            self.stream(ev.stream_id)["reset"] = ev.error_code
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.closed = True

    def connect(self, authority, headers=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "CONNECT"), (":authority", authority), *headers])
        self.flush()
        self.stream(sid)
        return sid

    def request(self, headers):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, headers, end_stream=True)
        self.flush()
        self.stream(sid)
        return sid

    def answer(self, sid):
        """The status, or ("reset", code)."""
        st = self.stream(sid)
        self.pump(lambda: st["status"] is not None or st["reset"] is not None)
        if st["status"] is not None:
            return st["status"]
        return ("reset", st["reset"])

    def send(self, sid, data, end_stream=False):
        """Sends within the windows, pumping while they are closed."""
        view = memoryview(data)
        while True:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room > 0 and view:
                n = min(room, len(view))
                self.conn.send_data(sid, bytes(view[:n]))
                view = view[n:]
                self.flush()
                continue
            if not view:
                break
            got = [False]

            def opened():
                return self.conn.local_flow_control_window(sid) > 0 or self.stream(sid)["reset"] is not None

            if not self.pump(opened, deadline=2):
                return len(data) - len(view)
            del got
            if self.stream(sid)["reset"] is not None:
                return len(data) - len(view)
        if end_stream:
            self.conn.end_stream(sid)
            self.flush()
        return len(data)

    def read(self, sid, n):
        st = self.stream(sid)
        self.pump(lambda: len(st["data"]) >= n or st["ended"] or st["reset"] is not None)
        return bytes(st["data"])

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
        except Exception:
            pass
        self.sock.close()


class StubH2Proxy:
    """An HTTP/2 proxy on a free loopback port: each CONNECT gets `status`
    (200: the stream then echoes its DATA and ends when the client does).
    `max_streams` is announced; once `goaway_after` streams were answered,
    the end of a tunnel sends GOAWAY; `close_after_stream` closes the TCP connection
    when a tunnel ends; with `hold`, CONNECTs wait unanswered until
    `release()` lets them through, one per call. Records the TCP connections,
    the HTTP/2 sessions (connections that sent anything), the CONNECT heads
    with the session each came on, and the tunnels ended per session."""

    def __init__(self, status=200, max_streams=None, goaway_after=None, close_after_stream=False, hold=False):
        self.status = status
        self.max_streams = max_streams
        self.goaway_after = goaway_after
        self.close_after_stream = close_after_stream
        self.hold = hold
        self.released = threading.Semaphore(0)
        self.connections = 0
        self.sessions = 0
        self.heads = []
        self.head_sessions = []
        self.ended = {}
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                                                            validate_inbound_headers=False))
        settings = {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20}
        if self.max_streams is not None:
            settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = self.max_streams
        conn.initiate_connection()
        conn.update_settings(settings)
        conn.increment_flow_control_window(15 << 20)
        served = 0
        pending = {}
        held = []
        session = None
        try:
            sock.sendall(conn.data_to_send())
            while True:
                if self.hold:
                    # Held answers go out as release() allows them.
                    while held and self.released.acquire(blocking=False):
                        self._answer(conn, held.pop(0), pending)
                        served += 1
                    sock.sendall(conn.data_to_send())
                    if not select.select([sock], [], [], 0.02)[0]:
                        continue
                chunk = sock.recv(65536)
                if not chunk:
                    return
                if session is None:
                    with self.lock:
                        self.sessions += 1
                        session = self.sessions
                        self.ended[session] = 0
                close = False
                for ev in conn.receive_data(chunk):
                    if isinstance(ev, h2.events.RequestReceived):
                        with self.lock:
                            self.heads.append(dict(ev.headers))
                            self.head_sessions.append(session)
                        if self.hold:
                            held.append(ev.stream_id)
                            continue
                        self._answer(conn, ev.stream_id, pending)
                        served += 1
                    elif isinstance(ev, h2.events.DataReceived):
                        if ev.flow_controlled_length:
                            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        if ev.stream_id in pending:
                            pending[ev.stream_id] += ev.data
                    elif isinstance(ev, h2.events.StreamEnded):
                        with self.lock:
                            self.ended[session] += 1
                        if ev.stream_id in pending:
                            pending[ev.stream_id] += b""
                            self._flush_echo(conn, ev.stream_id, pending, end=True)
                            if self.goaway_after is not None and served >= self.goaway_after:
                                conn.close_connection(last_stream_id=ev.stream_id)
                            if self.close_after_stream:
                                close = True
                    elif isinstance(ev, h2.events.StreamReset):
                        if pending.pop(ev.stream_id, None) is not None:
                            with self.lock:
                                self.ended[session] += 1
                    elif isinstance(ev, h2.events.WindowUpdated):
                        pass
                for sid in list(pending):
                    self._flush_echo(conn, sid, pending, end=False)
                sock.sendall(conn.data_to_send())
                if close:
                    return
        except Exception:
            return
        finally:
            sock.close()

    def _answer(self, conn, sid, pending):
        if self.status == 200:
            conn.send_headers(sid, [(":status", "200")])
            pending[sid] = bytearray()
        else:
            conn.send_headers(sid, [(":status", str(self.status))], end_stream=True)

    def release(self, n=1):
        for _ in range(n):
            self.released.release()

    @staticmethod
    def _flush_echo(conn, sid, pending, end):
        buf = pending.get(sid)
        if buf is None:
            return
        while buf:
            room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if room <= 0:
                break
            conn.send_data(sid, bytes(buf[:room]))
            del buf[:room]
        if end and not buf:
            conn.end_stream(sid)
            del pending[sid]

    def close(self):
        self.running = False
        self.listener.close()
