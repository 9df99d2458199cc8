"""The admin endpoint of a running service, driven with curl and real
consumers: promtool and the Prometheus client's OpenMetrics parser for
/metrics, pacparser for the PAC script."""

import http.client
import json
import re
import socket
import subprocess
import time

import pytest

import _corvane

BEARER = "s3cret-token"
BASIC_USER = "ops"
BASIC_PASSWORD = "pa:ss"  # a ":" inside the password is allowed

# Tries to end the string literal and add a statement of its own.
HOSTILE = 'evil.example"; return "PROXY evil.example:1"; var x = "'

VIEWS = """
version = 1

[[listeners]]
name = "mixed"
bind = "127.0.0.1:0"
protocols = ["socks5", "http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "up-a"
uri = "socks5://127.0.0.1:9"

[[upstreams]]
id = "up-b"
uri = "http://127.0.0.1:9"

[[upstream_groups]]
id = "edge"
scheduler = "round-robin"
members = ["up-a", "up-b"]

[[rules]]
id = "to-edge"
match = { host_suffix = "edge.example" }
upstream_group = "edge"

[[rules]]
id = "blocked"
match = { host_exact = "blocked.example" }
reject = "blocked"

[admin]
bind = "127.0.0.1:0"

[admin.pac]
proxy = "127.0.0.1:8080"
direct_hosts = ["b.example", "a.example", "b.example"]
direct_suffixes = ["corp.internal"]

[[admin.static_content]]
path = "/hello"
body = "hello one"

[[admin.static_content]]
path = "/bare"

[[admin.static_content]]
path = "/split"
content_type = "text/plain\\nX-Injected: 1"
body = "split"
"""


def admin_config(extra=""):
    return """
version = 1

[[listeners]]
name = "mixed"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[admin]
bind = "127.0.0.1:0"
""" + extra


def admin_address(handle):
    return handle.bound_addresses()["_admin"]


def curl(address, path, *args):
    """(status, headers with lower-case names, body bytes)."""
    out = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", "10", *args, f"http://{address}{path}"],
        capture_output=True,
        check=True,
    ).stdout
    return parse_response(out)


def parse_response(out):
    """(status, headers with lower-case names, body) of curl -i output,
    past any interim 1xx answer."""
    while True:
        head, _, out = out.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        if status >= 200:
            break
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, out


@pytest.fixture(scope="module")
def views():
    handle = _corvane.PyCorvaneService.from_toml(VIEWS).start()
    yield handle
    handle.shutdown()


# ---- routes, methods and fall-through ----------------------------------


@pytest.mark.parametrize(
    "args, path, status, content_type, body",
    [
        ((), "/-/health", 200, "text/plain", b"ok"),
        (("-X", "POST"), "/-/health", 200, "text/plain", b"ok"),
        ((), "/-/ready", 200, "text/plain", b"ready"),
        ((), "/-/status?verbose=1", 200, "application/json", None),
        ((), "/-/status/", 404, "text/plain", b"not found"),
        ((), "/-/STATUS", 404, "text/plain", b"not found"),
        ((), "/-/route-explain", 405, "text/plain", b"method not allowed"),
        (("-X", "PUT"), "/-/route-explain", 405, "text/plain", b"method not allowed"),
        ((), "/metrics", 200, "text/plain; version=0.0.4", None),
        ((), "/pac", 200, "application/x-ns-proxy-autoconfig", None),
        ((), "/hello", 200, "text/plain", b"hello one"),
        (("-X", "POST", "-d", "x"), "/hello?q=1", 200, "text/plain", b"hello one"),
        ((), "/hello/", 404, "text/plain", b"not found"),
        ((), "/bare", 200, "text/plain", b""),
        ((), "/split", 200, "application/octet-stream", b"split"),
        ((), "/nothing/here", 404, "text/plain", b"not found"),
        (("-0",), "/-/health", 200, "text/plain", b"ok"),
    ],
)
def test_routes_answer_by_path(views, args, path, status, content_type, body):
    got_status, headers, got_body = curl(admin_address(views), path, *args)
    assert got_status == status
    assert headers["content-type"] == content_type
    assert "x-injected" not in headers
    if body is not None:
        assert got_body == body


def test_pac_not_configured_and_metrics_disabled(start_service):
    handle = start_service(admin_config("metrics = false\n"))
    address = admin_address(handle)
    assert curl(address, "/pac")[0::2] == (404, b"pac not configured")
    assert curl(address, "/metrics")[0::2] == (404, b"not found")
    assert curl(address, "/-/health")[0::2] == (200, b"ok")


def test_shutdown_closes_the_admin_port():
    handle = _corvane.PyCorvaneService.from_toml(admin_config()).start()
    host, port = admin_address(handle).rsplit(":", 1)
    assert curl(admin_address(handle), "/-/health")[0] == 200
    handle.shutdown()
    with pytest.raises(OSError):
        socket.create_connection((host, int(port)), timeout=5).close()


def test_persistent_connection_answers_in_order(views):
    host, port = admin_address(views).rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"GET /-/health HTTP/1.1\r\nHost: a\r\n\r\nGET /-/ready HTTP/1.1\r\nHost: a\r\n\r\n")
        data = b""
        while data.count(b"HTTP/1.1 200") < 2 or not data.endswith(b"ready"):
            chunk = s.recv(4096)
            assert chunk
            data += chunk
        assert data.index(b"\r\n\r\nok") < data.index(b"\r\n\r\nready")


def test_http2_preface_is_not_served(views):
    r = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "10", f"http://{admin_address(views)}/-/health"],
        capture_output=True,
    )
    assert r.returncode != 0
    assert b"ok" not in r.stdout


# ---- JSON views ----------------------------------------------------------


def keys_sorted(value):
    if isinstance(value, dict):
        keys = [k.encode() for k in value]
        return keys == sorted(keys) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


def view(handle, path):
    status, headers, body = curl(admin_address(handle), path)
    assert status == 200 and headers["content-type"] == "application/json"
    assert b" " not in body and b"\n" not in body  # compact
    value = json.loads(body)
    assert keys_sorted(value), body
    return value


def test_status_view(views):
    status = view(views, "/-/status")
    bound = views.bound_addresses()
    assert status["version"] == "1.0.7"
    assert status["generation"] == 0
    assert status["active_connections"] == 0
    assert isinstance(status["uptime_seconds"], int)
    assert status["listeners"] == [
        {"bind": bound["mixed"], "mode": "standard", "name": "mixed", "protocols": ["socks5", "http"],
         "udp_enabled": False},
        {"bind": bound["socks"], "mode": "standard", "name": "socks", "protocols": ["socks5"], "udp_enabled": False},
    ]


def test_config_routes_upstreams_udp_reverse_views(views):
    config = view(views, "/-/config")
    assert {k: v for k, v in config.items() if k != "uptime_seconds"} == {
        "active_connections": 0,
        "default_action": "Direct",
        "generation": 0,
        "has_pac": True,
        "has_router": True,
        "listeners": ["mixed", "socks"],
        "rule_count": 2,
        "static_routes_count": 3,
        "upstream_group_count": 1,
    }
    assert view(views, "/-/routes") == {
        "default_action": "Direct",
        "rule_count": 2,
        "rules": [
            {"action": 'UpstreamGroup(UpstreamGroupId("edge"))', "id": "to-edge"},
            {"action": "Reject(Blocked)", "id": "blocked"},
        ],
    }
    (group,) = view(views, "/-/upstreams")
    assert group["group_id"] == "edge" and group["scheduler"] == "round-robin" and group["member_count"] == 2
    a, b = group["members"]
    assert a["health"] in ("Unknown", "Healthy", "Suspect", "Unhealthy", "Recovering", "Disabled")
    assert {k: a[k] for k in ("id", "protocols", "tcp_connect", "udp_associate", "enabled")} == {
        "id": "up-a", "protocols": ["socks5"], "tcp_connect": "supported", "udp_associate": "supported",
        "enabled": True,
    }
    assert {k: b[k] for k in ("id", "protocols", "tcp_connect", "udp_associate")} == {
        "id": "up-b", "protocols": ["http"], "tcp_connect": "supported", "udp_associate": "unsupported",
    }
    assert view(views, "/-/udp") == {
        "associations_active": 0,
        "listeners": [
            {"active_associations": 0, "name": "mixed", "udp_enabled": False},
            {"active_associations": 0, "name": "socks", "udp_enabled": False},
        ],
        "target_flows_active": 0,
        "upstream_flows_active": 0,
    }
    assert view(views, "/-/reverse") == {"servers": [], "totals": {"server_count": 0}}


def test_views_follow_a_reload(start_service):
    handle = start_service(admin_config('[admin.pac]\nproxy = "old:1"\n'))
    address = admin_address(handle)
    assert b"PROXY old:1" in curl(address, "/pac")[2]
    assert curl(address, "/notes")[0] == 404
    handle.reload_toml(admin_config('[admin.pac]\nproxy = "new:2"\n[[admin.static_content]]\npath = "/notes"\n'
                                    'body = "added by a reload"\n'))
    assert b"PROXY new:2" in curl(address, "/pac")[2]
    assert curl(address, "/notes")[0::2] == (200, b"added by a reload")
    assert view(handle, "/-/status")["generation"] == 1


# ---- what a reload applies, and what it refuses ------------------------------


def reload_failures(handle):
    for line in handle.metrics_text().splitlines():
        if line.startswith("corvane_reload_failures_total_total "):
            return int(line.split()[1])
    raise AssertionError("no reload failure count")


def test_a_reload_applies_authentication_and_the_metrics_switch(start_service):
    handle = start_service(admin_config())
    address = admin_address(handle)
    token = login_header(f"Bearer {BEARER}")
    assert curl(address, "/-/status")[0] == 200
    assert curl(address, "/metrics")[0] == 200

    handle.reload_toml(admin_config(f'metrics = false\n[admin.auth]\nbearer_token = "{BEARER}"\n'))
    assert curl(address, "/-/status")[0] == 401
    assert curl(address, "/-/status", *login_header("Bearer wrong"))[0] == 401
    assert curl(address, "/-/status", *token)[0] == 200
    # Disabled metrics answer as they do when disabled from the start.
    assert curl(address, "/metrics", *token)[0::2] == (404, b"not found")

    handle.reload_toml(admin_config())
    assert curl(address, "/-/status")[0] == 200
    assert curl(address, "/metrics")[0] == 200
    assert reload_failures(handle) == 0


REVERSE_SERVER = """
[[reverse_servers]]
id = "{id}"
control_bind = "127.0.0.1:0"
external_bind = "127.0.0.1:0"
{extra}"""

REVERSE_CLIENT = """
[[reverse_clients]]
id = "{id}"
server_addr = "127.0.0.1:9"
default_target_host = "127.0.0.1"
default_target_port = 9
reconnect_initial = "1s"
{extra}"""


def server(id="edge", extra=""):
    return REVERSE_SERVER.format(id=id, extra=extra)


def client(id="home", extra=""):
    return REVERSE_CLIENT.format(id=id, extra=extra)


@pytest.mark.parametrize(
    "before, after, text",
    [
        ("", server(), "reverse server count changed (0 -> 1); restart required"),
        (server(), "", "reverse server count changed (1 -> 0); restart required"),
        (server(), server("other"), "reverse server id changed ('edge' -> 'other'); restart required"),
        (server(), server(extra="max_streams = 8\n"),
         "reverse server configuration changed for 'edge'; restart required"),
        ("", client(), "reverse client count changed (0 -> 1); restart required"),
        (client(), "", "reverse client count changed (1 -> 0); restart required"),
        (client(), client("away"), "reverse client id changed ('home' -> 'away'); restart required"),
        (client(), client(extra="parallel_connections = 2\n"),
         "reverse client configuration changed for 'home'; restart required"),
        (server() + client(), server() + client(extra='auth_username = "u"\nauth_password = "p"\n'),
         "reverse client configuration changed for 'home'; restart required"),
    ],
    ids=["server added", "server removed", "server renamed", "server changed", "client added", "client removed",
         "client renamed", "client changed", "client credentials added"],
)
def test_a_reload_refuses_reverse_tunnel_changes(start_service, before, after, text):
    handle = start_service(admin_config() + before)
    servers_before = view(handle, "/-/reverse")
    with pytest.raises(_corvane.ReloadError) as info:
        handle.reload_toml(admin_config() + after)
    assert str(info.value) == f"reload error: {text}"
    assert reload_failures(handle) == 1
    # The running configuration stays in force, reverse servers included.
    assert view(handle, "/-/status")["generation"] == 0
    assert view(handle, "/-/reverse") == servers_before
    # The same text again is no change.
    assert handle.reload_toml(admin_config() + before)["generation"] == 1


# ---- authentication and the failure limiter ------------------------------


@pytest.fixture(scope="module")
def bearer_service():
    handle = _corvane.PyCorvaneService.from_toml(
        admin_config(f'[admin.auth]\nbearer_token = "{BEARER}"\n')
    ).start()
    yield handle
    handle.shutdown()


@pytest.fixture(scope="module")
def basic_service():
    handle = _corvane.PyCorvaneService.from_toml(
        admin_config(f'[admin.auth.basic_auth]\nuser = "{BASIC_USER}"\npassword = "{BASIC_PASSWORD}"\n')
    ).start()
    yield handle
    handle.shutdown()


def login_header(value):
    return ("-H", f"Authorization: {value}")


@pytest.mark.parametrize(
    "args, status",
    [
        (login_header(f"Bearer {BEARER}"), 200),
        (login_header(f"bearer {BEARER}"), 200),
        (login_header(f"BEARER {BEARER}"), 200),
        (login_header(f"Bearer  {BEARER}"), 401),
        (login_header(f"Bearer {BEARER}x"), 401),
        (("-u", f"{BASIC_USER}:{BASIC_PASSWORD}"), 401),
        ((), 401),
        (login_header("Bearer wrong") + login_header(f"Bearer {BEARER}"), 401),  # only the first counts
        (login_header(f"Bearer {BEARER}") + login_header("Bearer wrong"), 200),
        (login_header(f"Bearer {BEARER}\u00e9"), 401),  # bytes above 0x7e
    ],
)
def test_bearer_token_forms(bearer_service, args, status):
    got, headers, body = curl(admin_address(bearer_service), "/-/health", *args)
    assert got == status
    if status == 401:
        assert body == b"unauthorized"
        assert headers["www-authenticate"] == "Bearer, Basic"
        assert headers["content-type"] == "text/plain"
        # keep the limiter out of the later cases
        assert curl(admin_address(bearer_service), "/-/health", *login_header(f"Bearer {BEARER}"))[0] == 200


def test_each_request_on_a_kept_alive_connection_is_checked(bearer_service):
    # One login proves nothing about the requests that follow it on the
    # same connection.
    host, port = admin_address(bearer_service).rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        statuses = []
        for headers in ({"Authorization": f"Bearer {BEARER}"}, {}, {"Authorization": f"Bearer {BEARER}"}):
            conn.request("GET", "/-/health", headers=headers)
            answer = conn.getresponse()
            answer.read()
            statuses.append(answer.status)
    finally:
        conn.close()
    assert statuses == [200, 401, 200]


@pytest.mark.parametrize(
    "args, status",
    [
        (("-u", f"{BASIC_USER}:{BASIC_PASSWORD}"), 200),
        (("-u", f"{BASIC_USER}:pa"), 401),
        (("-u", f"{BASIC_USER}x:{BASIC_PASSWORD}"), 401),
        (login_header("Basic b3BzOnBhOnNz"), 200),  # ops:pa:ss
        (login_header("Basic b3BzOnBhOnNz".rstrip("=") + "="), 401),  # broken padding
        (login_header("Basic b3BzcGFzcw=="), 401),  # no ":" at all
        (login_header(f"Bearer {BEARER}"), 401),
    ],
)
def test_basic_credential_forms(basic_service, args, status):
    address = admin_address(basic_service)
    got, headers, _ = curl(address, "/-/status", *args)
    assert got == status
    if status == 401:
        assert headers["www-authenticate"] == "Bearer, Basic"
        assert curl(address, "/-/health", "-u", f"{BASIC_USER}:{BASIC_PASSWORD}")[0] == 200


def test_five_failures_block_and_valid_credentials_clear_the_block(bearer_service):
    address = admin_address(bearer_service)
    wrong = login_header("Bearer wrong")
    for _ in range(5):
        assert curl(address, "/metrics", *wrong)[0] == 401
    status, headers, body = curl(address, "/metrics", *wrong)
    assert (status, body) == (429, b"too many authentication failures")
    assert 1 <= int(headers["retry-after"]) <= 30
    assert headers["www-authenticate"] == "Bearer, Basic"
    # no path is exempt while blocked
    assert curl(address, "/-/health")[0] == 429
    # a client with the right token is served, and that clears its record
    assert curl(address, "/metrics", *login_header(f"Bearer {BEARER}"))[0] == 200
    assert curl(address, "/metrics", *wrong)[0] == 401


# ---- connection limits -----------------------------------------------------


def test_the_65th_connection_is_closed_without_bytes(views):
    host, port = admin_address(views).rsplit(":", 1)
    held = [socket.create_connection((host, int(port)), timeout=10) for _ in range(64)]
    try:
        # Wait until the server holds all 64: then a newcomer is refused.
        deadline = time.monotonic() + 10
        while True:
            extra = socket.create_connection((host, int(port)), timeout=10)
            extra.sendall(b"GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n")
            try:
                data = extra.recv(4096)
            except ConnectionResetError:
                data = b""
            extra.close()
            if data == b"":
                break
            assert time.monotonic() < deadline, "the limit was never reached"
        # A held connection is still served.
        held[0].sendall(b"GET /-/health HTTP/1.1\r\nHost: a\r\n\r\n")
        assert held[0].recv(4096).startswith(b"HTTP/1.1 200")
    finally:
        for s in held:
            s.close()
    # Slots come back as the held connections end.
    deadline = time.monotonic() + 10
    while curl_ok(views) is False:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def curl_ok(handle):
    try:
        return curl(admin_address(handle), "/-/health")[0] == 200
    except subprocess.CalledProcessError:
        return False


def test_a_silent_connection_is_cut_at_the_head_deadline(views):
    host, port = admin_address(views).rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        start = time.monotonic()
        assert s.recv(1) == b""
        elapsed = time.monotonic() - start
    assert 5 < elapsed < 20


# ---- route explainer ---------------------------------------------------------


def explain(handle, body, *args):
    status, headers, out = curl_with_body(handle, body, *args)
    assert headers["content-type"] == "application/json"
    return status, json.loads(out) if out else None, out


def curl_with_body(handle, body, *args):
    out = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", "10", "-X", "POST", "-H", "Content-Type: text/plain",
         "--data-binary", "@-", *args, f"http://{admin_address(handle)}/-/route-explain"],
        input=body if isinstance(body, bytes) else body.encode(),
        capture_output=True,
        check=True,
    ).stdout
    return parse_response(out)


def test_explainer_answers_in_field_order(views):
    body = json.dumps({"target": "www.edge.example:443", "listener": "mixed", "protocol": "socks5",
                       "source": "[::1]:5000", "identity": "alice"})
    status, value, raw = explain(views, body)
    assert status == 200
    assert list(value) == ["target", "listener", "protocol", "transport", "matched_rule", "action",
                           "upstream_group", "scheduler", "eligible_upstreams", "selected_upstream", "chain",
                           "generation"]
    assert value["target"] == "www.edge.example:443" and value["transport"] == "tcp"
    assert value["matched_rule"] == "to-edge" and value["upstream_group"] == "edge"
    assert value["scheduler"] == "round-robin"
    assert [u["id"] for u in value["eligible_upstreams"]] == ["up-a", "up-b"]
    assert list(value["eligible_upstreams"][0]) == ["id", "health", "eligible", "active", "in_flight"]
    assert value["generation"] == 0
    assert raw == json.dumps(value, separators=(",", ":")).encode()


def test_explainer_shows_no_credentials(start_service):
    handle = start_service(admin_config(
        '\n[[upstreams]]\nid = "u"\nuri = "socks5://user:hunter2@127.0.0.1:9"\n'
        '[[upstream_groups]]\nid = "g"\nmembers = ["u"]\n[routing]\ndefault = "g"\n'
    ))
    status, value, raw = explain(handle, '{"target":"a.example:80","listener":"mixed","protocol":"http"}')
    assert status == 200 and value["selected_upstream"] == "u"
    assert b"hunter2" not in raw
    assert value["chain"] is not None


@pytest.mark.parametrize(
    "body, message",
    [
        ("", "invalid JSON body"),
        ('{"target":"a:1","listener":"l","protocol":"http"}x', "invalid JSON body"),
        ("[]", "missing 'target' field"),
        ('{"target":80,"listener":"l","protocol":"http"}', "missing 'target' field"),
        ('{"target":"a:1"}', "missing 'listener' field"),
        ('{"target":"a:1","listener":"l"}', "missing 'protocol' field"),
        ('{"target":"nope","listener":"l","protocol":"http"}', "invalid target: "),
        ('{"target":"a:1","listener":"l","protocol":"SOCKS5"}', "unknown protocol: SOCKS5"),
        ('{"target":"a:1","listener":"l","protocol":"http","source":"127.0.0.1"}',
         "invalid source: invalid socket address syntax"),
        ('{"target":"a:1","listener":"l","protocol":"http","identity":""}', "identity must be non-empty"),
        ('{"target":"a:1","listener":"l","protocol":"http","identity":"' + "x" * 257 + '"}', "identity too long"),
    ],
)
def test_explainer_refuses_bad_documents(views, body, message):
    status, value, _ = explain(views, body)
    assert status == 400
    assert value["error"].startswith(message) and (message.endswith(": ") or value["error"] == message)


@pytest.mark.parametrize(
    "body",
    [
        '{"target":"a:1","listener":"l","protocol":"http","source":7,"identity":"' + "y" * 256 + '"}',
        '{"target":"a:1","listener":"l","protocol":"http"}\r\n\t ',
    ],
)
def test_explainer_accepts_edge_documents(views, body):
    assert explain(views, body)[0] == 200


def padded(size):
    doc = '{"target":"a:1","listener":"l","protocol":"http"}'
    return doc + " " * (size - len(doc))


@pytest.mark.parametrize("chunked", [False, True])
def test_explainer_body_limit(views, chunked):
    # Expect makes curl wait for the interim answer before it sends.
    args = ("-H", "Transfer-Encoding: chunked") if chunked else ("-H", "Expect: 100-continue")
    assert explain(views, padded(16384), *args)[0] == 200
    status, value, _ = explain(views, padded(16385), *args)
    assert (status, value) == (413, {"error": "request body too large"})


# ---- metrics by real consumers -------------------------------------------


def metrics_text(handle):
    status, headers, body = curl(admin_address(handle), "/metrics")
    assert status == 200 and headers["content-type"] == "text/plain; version=0.0.4"
    return body


def test_promtool_parses_the_metrics(views):
    body = metrics_text(views)
    assert body.endswith(b"# EOF\n")
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    # 3: lint findings only; 1 would be a parse error.
    assert r.returncode in (0, 3), r.stderr
    counters = set(re.findall(rb"^# TYPE (\S+) counter$", body, re.M))
    findings = r.stderr.decode().splitlines()
    assert findings
    # Expected: the doubled _total of every counter sample has no HELP line
    # of its own. Nothing else.
    for line in findings:
        m = re.fullmatch(r"(\S+)_total no help text", line)
        assert m and m.group(1).encode() in counters, line


def test_openmetrics_parser_accepts_the_metrics(views):
    from prometheus_client.openmetrics.parser import text_string_to_metric_families

    families = {f.name: f for f in text_string_to_metric_families(metrics_text(views).decode())}
    assert len(families) == 76
    assert families["corvane_connections_active"].type == "gauge"


# ---- PAC script through a real PAC engine ---------------------------------


@pytest.fixture(scope="module")
def pacparser():
    pacparser = pytest.importorskip("pacparser")
    pacparser.init()
    yield pacparser
    pacparser.cleanup()


@pytest.mark.parametrize(
    "host, answer",
    [
        ("intranet", "DIRECT"),
        ("a.example", "DIRECT"),
        ("www.a.example", "DIRECT"),
        ("xa.example", "PROXY 127.0.0.1:8080; DIRECT"),
        ("corp.internal", "PROXY 127.0.0.1:8080; DIRECT"),
        ("db.corp.internal", "DIRECT"),
        ("example.com", "PROXY 127.0.0.1:8080; DIRECT"),
    ],
)
def test_pac_answers_through_pacparser(views, pacparser, host, answer):
    script = curl(admin_address(views), "/pac")[2].decode()
    pacparser.parse_pac_string(script)
    assert pacparser.find_proxy(f"http://{host}/", host) == answer


def test_pac_escapes_hostile_text(start_service, pacparser):
    line_separator = "\u2028"
    toml = admin_config(
        "[admin.pac]\n"
        f"proxy = {json.dumps('proxy.example:3128' + line_separator)}\n"
        f"direct_hosts = [{json.dumps(HOSTILE)}, {json.dumps('ctl' + chr(1) + '.example')}, "
        f"{json.dumps('back' + chr(92) + 'slash.example')}]\n"
        "direct_fallback = false\n"
    )
    handle = start_service(toml)
    script = curl(admin_address(handle), "/pac")[2].decode()
    assert "\\u2028" in script and "\\u0001" in script and line_separator not in script
    assert 'back\\\\slash.example' in script
    pacparser.parse_pac_string(script)
    # The hostile entry stays one string: it matches only itself, and no
    # host is sent to the proxy it tries to inject.
    # (pacparser hands the separator back narrowed to one byte)
    answer = pacparser.find_proxy("http://example.com/", "example.com")
    assert answer.startswith("PROXY proxy.example:3128") and "DIRECT" not in answer
    assert pacparser.find_proxy("http://x/", HOSTILE) == "DIRECT"
    assert pacparser.find_proxy("http://evil.example/", "evil.example") != "PROXY evil.example:1"
