"""explain_config_toml, route_explain and test_upstream_connect."""

import pytest

import _corvane as m
import peers

SEVEN = ["listeners", "upstreams", "upstream_groups", "rules", "reverse_servers", "reverse_clients",
         "security_notes"]


# ---------------------------------------------------------------------------
# explain_config_toml

def test_empty_text_gives_seven_empty_lists():
    d = m.explain_config_toml("")
    assert list(d) == SEVEN
    assert all(v == [] for v in d.values())


def test_syntax_error():
    with pytest.raises(m.ConfigError) as info:
        m.explain_config_toml(toml_str="a = ")
    assert str(info.value).startswith("failed to parse TOML: ")


EXPLAINED = """
version = 99
unknown_key = "kept out"
[process]
log_level = "nonsense"

[[listeners]]
bind = "127.0.0.1:1"
protocols = ["http", 7, "socks5"]
udp = { enabled = false }
auth = { users = [] }
shadowsocks = {}
unix = { path = "/run/p.sock" }
[[listeners]]
name = "t"
transparent = true
tls = "anything"
auth = "x"
unix = "not a table"

[[upstreams]]
id = "u1"
uri = "socks5://alice:s3cret@h:1080__http://bob:pw@[::1]:8080"
[[upstreams]]
id = "u2"
uri = "http://h:1#frag"
[[upstreams]]
id = 3

[[upstream_groups]]
id = "g"
scheduler = "round-robin"
members = ["u1", false, "missing"]

[[rules]]
id = "direct-and-group"
direct = true
upstream_group = "g"
[[rules]]
id = "reject"
reject = "blocked"
match = { host_exact = "x" }
any = true
[[rules]]
id = "reject-number"
reject = 3
[[rules]]
id = "group-any-kind"
upstream_group = 5
any = true
[[rules]]
id = "nothing"

[[reverse_servers]]
id = "rs"
control_bind = "0.0.0.0:1"
auth_password = ""
[[reverse_clients]]
id = "rc"
server_addr = "h:1"
auth_password_env = "P"
"""


def test_explains_without_validating():
    d = m.explain_config_toml(EXPLAINED)
    assert list(d) == SEVEN
    assert d["listeners"] == [
        {"bind": "127.0.0.1:1", "protocols": ["http", "socks5"], "udp_enabled": True, "unix_socket": True,
         "unix_path": "/run/p.sock"},
        {"name": "t", "tls": True, "transparent": True, "unix_socket": True},
    ]
    assert d["upstreams"] == [
        {"id": "u1", "uri": "socks5://****@[::1]:8080"},
        {"id": "u2", "uri": "http://h:1#frag"},
        {},
    ]
    assert "s3cret" not in repr(d) and "alice" not in repr(d)
    assert d["upstream_groups"] == [{"id": "g", "scheduler": "round-robin", "members": ["u1", "missing"]}]
    assert d["rules"] == [
        {"id": "direct-and-group", "upstream_group": "g", "action": "direct"},
        {"id": "reject", "action": "reject(blocked)", "has_match": True},
        {"id": "reject-number"},
        {"id": "group-any-kind", "action": "upstream", "match_all": True},
        {"id": "nothing"},
    ]
    assert d["reverse_servers"] == [{"id": "rs", "control_bind": "0.0.0.0:1"}]
    assert d["reverse_clients"] == [{"id": "rc", "server_addr": "h:1"}]
    assert d["security_notes"] == [
        "listener has plaintext auth credentials in TOML",
        "listener has Shadowsocks credentials in TOML",
        "listener has plaintext auth credentials in TOML",
        "reverse server has plaintext credentials in TOML",
        "transparent proxy listener requires elevated privileges",
    ]


def test_non_array_sections_and_non_table_elements():
    d = m.explain_config_toml('listeners = { auth = 1 }\nrules = [1, "x"]\n')
    assert d["listeners"] == []
    assert d["rules"] == [{}, {}]
    assert d["security_notes"] == []


# ---------------------------------------------------------------------------
# route_explain

ROUTES = """
version = 1
[[listeners]]
name = "edge"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "up"
uri = "socks5://user:pw@127.0.0.1:1080"

[[upstream_groups]]
id = "via"
members = ["up"]

[[rules]]
id = "by-listener"
match = { listener = "edge" }
reject = "access-denied"

[[rules]]
id = "not-listener"
match = { all = [{ not = { listener = "edge" } }, { destination_port = 8443 }] }
upstream_group = "via"

[[rules]]
id = "by-host"
host_suffix = "example.com"
upstream_group = "via"

[[rules]]
id = "by-port"
destination_port = 25
reject = "blocked"

[[rules]]
id = "by-cidr"
match = { destination_cidr = "10.0.0.0/8" }
direct = true

[routing]
default = "reject"
"""

KEYS = ["target", "listener", "protocol", "transport", "matched_rule", "action", "upstream_group", "scheduler",
        "eligible_upstreams", "selected_upstream", "chain", "generation"]


@pytest.mark.parametrize("target,rule,action,group", [
    ("www.example.com:443", "by-host", "upstream group via", "via"),
    ("198.51.100.1:25", "by-port", "reject(target address blocked)", None),
    ("10.2.3.4:80", "by-cidr", "direct", None),
    ("[2001:db8::1]:8443", "not-listener", "upstream group via", "via"),
    ("other.org:80", "default", "reject(target address blocked)", None),
])
def test_route_decisions(target, rule, action, group):
    d = m.route_explain(ROUTES, target)
    assert list(d) == KEYS
    assert d["target"] == target
    assert (d["listener"], d["protocol"], d["transport"]) == ("", "socks5", "tcp")
    assert d["matched_rule"] == rule
    assert d["action"] == action
    assert d["upstream_group"] == group
    assert d["scheduler"] is None and d["selected_upstream"] is None and d["chain"] is None
    assert d["eligible_upstreams"] == []
    assert d["generation"] == 0


def test_default_direct_without_rules():
    d = m.route_explain(toml_str="", target="example.com:443")
    assert (d["matched_rule"], d["action"], d["upstream_group"]) == ("default", "direct", None)


def test_compiles_without_validating():
    # An unsupported version is a loader refusal, not a compile error.
    assert m.route_explain("version = 7\n", "h:1")["action"] == "direct"


@pytest.mark.parametrize("text,target,error,prefix", [
    ("not toml at all [", "h", ValueError, "invalid target: "),
    ("a = ", "h:1", m.ConfigError, "failed to parse TOML: "),
    ("surprise = 1\n", "h:1", m.ConfigError, "failed to parse TOML: "),
    ('[[rules]]\nid = "r"\nupstream_group = "nope"\n', "h:1", m.ConfigError, "failed to compile config: "),
])
def test_route_explain_refusals(text, target, error, prefix):
    with pytest.raises(error) as info:
        m.route_explain(text, target)
    assert str(info.value).startswith(prefix)


# ---------------------------------------------------------------------------
# test_upstream_connect

RESULT_KEYS = ["host", "port", "scheme", "has_auth", "redacted_uri", "connected", "latency_us", "error"]


def test_connects_to_a_live_endpoint(echo):
    d = m.test_upstream_connect(f"socks5://user:secret@127.0.0.1:{echo.port}", 5)
    assert list(d) == RESULT_KEYS
    assert d["host"] == "127.0.0.1" and d["port"] == echo.port and d["scheme"] == "socks5"
    assert d["has_auth"] is True
    assert d["redacted_uri"] == f"socks5://****@127.0.0.1:{echo.port}"
    assert d["connected"] is True and isinstance(d["latency_us"], int) and d["error"] is None


def test_refused_and_zero_timeout():
    port = peers.free_port()
    d = m.test_upstream_connect(f"http://127.0.0.1:{port}/path?q=1#f", 2.0)
    assert d["redacted_uri"] == f"http://127.0.0.1:{port}"
    assert d["connected"] is False and d["latency_us"] is None
    assert d["error"].startswith(f"connect to 127.0.0.1:{port} failed: ")
    zero = m.test_upstream_connect(uri=f"HTTPS://[::1]:{port}", timeout_secs=0)
    assert (zero["host"], zero["scheme"]) == ("[::1]", "https")
    assert zero["error"] == f"connect to [::1]:{port} failed: cannot set a 0 duration timeout"


METHODS = "aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305"


@pytest.mark.parametrize("userinfo,error", [
    ("chacha20-poly1305:secret", f"unknown shadowsocks method 'chacha20-poly1305', must be one of: {METHODS}"),
    # base64 of "secret": user information of that form without a method
    ("c2VjcmV0", "shadowsocks hop 1 has no method: put the method and password before the host, as in "
                 "method:password@host:port or in the base64 form"),
])
def test_an_unusable_shadowsocks_hop_never_reports_connected(echo, userinfo, error):
    d = m.test_upstream_connect(f"ss://{userinfo}@127.0.0.1:{echo.port}", 5)
    assert list(d) == RESULT_KEYS
    assert d["connected"] is False and d["latency_us"] is None and d["error"].startswith(error), d
    assert "secret" not in repr(d)


def test_the_base64_shadowsocks_form_connects(echo):
    # base64 of "aes-256-gcm:secret", as other Shadowsocks tools export it
    d = m.test_upstream_connect(f"ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:{echo.port}", 5)
    assert d["connected"] is True and d["error"] is None and d["has_auth"] is True
    assert "secret" not in repr(d)


def test_default_ports():
    assert m.test_upstream_connect("socks5://u:p@127.0.0.1", 0)["port"] == 1080
    assert m.test_upstream_connect("https://127.0.0.1", 0)["port"] == 443
    assert m.test_upstream_connect("ss://k@127.0.0.1", 0)["port"] == 8388
    other = m.test_upstream_connect("custom://127.0.0.1", 1)
    assert other["port"] == 0 and other["error"].startswith("connect to 127.0.0.1:0 failed: ")


@pytest.mark.parametrize("uri,timeout,text", [
    ("//h:1", 1, "invalid URI: relative URL without a base"),
    ("mailto:a@b", 1, "URI has no host"),
    ("http://h", -1, "cannot convert float seconds to Duration: value is negative"),
    ("http://h", float("-inf"), "cannot convert float seconds to Duration: value is negative"),
    ("http://h", float("nan"), "cannot convert float seconds to Duration: value is either too big or NaN"),
    ("http://h", float("inf"), "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_test_upstream_connect_refusals(uri, timeout, text):
    with pytest.raises(ValueError) as info:
        m.test_upstream_connect(uri, timeout)
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# Documents nested far too deeply: every entry that takes TOML text refuses
# them with an error instead of running the parser out of stack.

DEEP_PATH = ".".join(["a"] * 100_000)  # about 200 KB
DEEP = {
    "dotted key": f"{DEEP_PATH} = 1\n",
    "table header": f"[{DEEP_PATH}]\n",
    "array header": f"[[{DEEP_PATH}]]\n",
    "arrays": "x = " + "[" * 100_000 + "]" * 100_000 + "\n",
}
TOO_DEEP = "document nested too deeply: more than 128 levels of tables and arrays"


@pytest.fixture(scope="module")
def running_handle():
    h = m.PyCorvaneService.from_toml(
        'version = 1\n[[listeners]]\nname = "l"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'
    ).start()
    yield h
    h.shutdown()


def entries(handle):
    return {
        "explain_config_toml": (lambda t: m.explain_config_toml(t), m.ConfigError, "failed to parse TOML: "),
        "route_explain": (lambda t: m.route_explain(t, "h:1"), m.ConfigError, "failed to parse TOML: "),
        "PyCorvaneConfig.from_toml": (m.PyCorvaneConfig.from_toml, m.ConfigError, "config error: "),
        "PyCorvaneService.from_toml": (m.PyCorvaneService.from_toml, m.ConfigError, "config error: "),
        "PyOutboundConnector.from_toml": (
            m.PyOutboundConnector.from_toml, m.ConnectionError, "failed to create connector: config error: "),
        "PyOutboundConnector.validate_config": (
            m.PyOutboundConnector.validate_config, m.ConnectionError, "config validation failed: config error: "),
        "reload_toml": (handle.reload_toml, m.ReloadError, "reload error: "),
    }


@pytest.mark.parametrize("shape", sorted(DEEP))
@pytest.mark.parametrize("entry", [
    "explain_config_toml", "route_explain", "PyCorvaneConfig.from_toml", "PyCorvaneService.from_toml",
    "PyOutboundConnector.from_toml", "PyOutboundConnector.validate_config", "reload_toml",
])
def test_deeply_nested_documents_are_refused(running_handle, entry, shape):
    call, error, prefix = entries(running_handle)[entry]
    with pytest.raises(error) as info:
        call(DEEP[shape])
    text = str(info.value)
    assert text.startswith(prefix), text[:200]
    assert TOO_DEEP in text, text[:300]
    if entry == "explain_config_toml":
        # The parser's form of a position: the place where the limit was passed.
        assert text.startswith(f"failed to parse TOML: {TOO_DEEP} at line 1, column "), text[:200]
    assert running_handle.status()["generation"] == 0


def test_deeply_nested_file_is_refused(tmp_path):
    path = tmp_path / "deep.toml"
    path.write_text(DEEP["table header"])
    with pytest.raises(m.ConfigError, match=TOO_DEEP):
        m.PyCorvaneConfig.from_file(str(path))
