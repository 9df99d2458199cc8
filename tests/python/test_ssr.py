"""The ShadowsocksR compatibility mode end to end: curl through a front
SOCKS5/HTTP listener whose chain goes through our ssr:// hop into our own
ssr listener, for each plugin order; mismatched ends; the auth prefix kept
out of every text a configuration shows."""

import socket
import tomllib

import pytest

import _corvane as m
import peers
from peers import BIG, BODY, TIMEOUT, curl

ORDERS = [
    [],
    ["plain", "origin"],
    ["http_simple"],
    ["tls1.2_ticket_auth"],
    ["verify_simple"],
    ["verify_deflate"],
    ["http_simple", "tls1.2_ticket_auth", "verify_simple"],
    ["tls1.2_ticket_auth", "http_simple", "verify_deflate"],
    ["verify_deflate", "tls1.2_ticket_auth", "verify_simple"],
]


def chain_config(ssr_port, listener_plugins, hop_plugins):
    path = "/," + ",".join(hop_plugins) if hop_plugins else ""
    plugins = ", ".join(f'"{p}"' for p in listener_plugins)
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[listeners]]
name = "ssr"
bind = "127.0.0.1:{ssr_port}"
protocols = ["ssr"]

[listeners.ssr]
plugins = [{plugins}]

[[upstreams]]
id = "ssr"
uri = "ssr://127.0.0.1:{ssr_port}{path}"

[[upstream_groups]]
id = "chain"
members = ["ssr"]

[[rules]]
id = "entry-out"
match = {{ listener = "entry" }}
upstream_group = "chain"
"""


@pytest.mark.parametrize("plugins", ORDERS, ids=lambda p: "+".join(p) or "none")
def test_curl_through_our_hop_and_listener(start_service, origin, plugins):
    handle = start_service(chain_config(peers.free_port(), plugins, plugins))
    addr = handle.bound_addresses()["entry"]
    assert curl("--socks5-hostname", addr, f"http://127.0.0.1:{origin.port}/").stdout == BODY
    assert curl("-x", f"http://{addr}", f"http://127.0.0.1:{origin.port}/big").stdout == BIG
    # A body going up arrives whole too.
    posted = curl("-x", f"http://{addr}", "--data-binary", "@-", f"http://127.0.0.1:{origin.port}/echo",
                  input=BIG[:300000])
    assert posted.stdout == BIG[:300000]
    assert peers.wait_for_idle(handle)


def test_ends_with_other_plugin_lists_carry_nothing(start_service, origin):
    # The listener expects a TLS-like hello and gets an HTTP request: it
    # closes, and the hop fails while reading its answer.
    handle = start_service(chain_config(peers.free_port(), ["tls1.2_ticket_auth"], ["http_simple"]))
    addr = handle.bound_addresses()["entry"]
    result = curl("--socks5-hostname", addr, f"http://127.0.0.1:{origin.port}/", check=False)
    assert result.returncode != 0
    assert result.stdout != BODY


def test_listener_refuses_a_plain_client_without_answering(start_service):
    port = peers.free_port()
    handle = start_service(chain_config(port, ["http_simple"], ["http_simple"]))
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(100) == b""
    assert peers.wait_for_idle(handle)


PREFIX_FORMS = {
    "table": '[listeners.ssr]\nauth_prefix = "pw-prefix"\nplugins = ["verify_simple"]\n',
    "array": 'ssr = ["pw-prefix", ["verify_simple"]]\n',
}
LISTENER = 'version = 1\n[[listeners]]\nname = "s"\nbind = "127.0.0.1:0"\nprotocols = ["ssr"]\n'


@pytest.mark.parametrize("form", PREFIX_FORMS.values(), ids=PREFIX_FORMS.keys())
def test_the_auth_prefix_is_masked_like_a_password(form):
    config = m.PyCorvaneConfig.from_toml(LISTENER + form)
    redacted = config.redacted_toml()
    assert "pw-prefix" not in redacted
    ssr = tomllib.loads(redacted)["listeners"][0]["ssr"]
    assert (ssr["auth_prefix"] if isinstance(ssr, dict) else ssr[0]) == "****"


def test_a_config_error_on_the_prefix_line_masks_it():
    for text in (LISTENER + 'ssr = ["pw-prefix", 5]\n',
                 LISTENER + '[listeners.ssr]\nauth_prefix = "pw-prefix" x\n'):
        with pytest.raises(m.ConfigError) as info:
            m.PyCorvaneConfig.from_toml(text)
        shown = str(info.value)
        assert "pw-prefix" not in shown and "****" in shown, shown


# ---- the hop's prefix from its URI -----------------------------------------

SECRET_PREFIX = "pfx:s3cret%x"
ENCODED_PREFIX = "pfx%3As3cret%25x"  # the kestal renderer's encoding of it


def prefixed_listener(port, prefix=SECRET_PREFIX):
    return f"""version = 1
[[listeners]]
name = "ssr"
bind = "127.0.0.1:{port}"
protocols = ["ssr"]

[listeners.ssr]
auth_prefix = "{prefix}"
plugins = ["verify_simple"]
"""


def entry_through(uri):
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "ssr"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["ssr"]

[routing]
default = "chain"
"""


@pytest.mark.parametrize("fragment,reaches", [
    (f"#{ENCODED_PREFIX}", True),
    ("#other-prefix", False),
    ("", False),
], ids=["same-prefix", "other-prefix", "no-prefix"])
def test_native_ssr_uri_carries_its_prefix(start_service, origin, fragment, reaches):
    port = peers.free_port()
    start_service(prefixed_listener(port))
    entry = start_service(entry_through(f"ssr://127.0.0.1:{port}/,verify_simple{fragment}"))
    addr = entry.bound_addresses()["entry"]
    result = curl("--socks5-hostname", addr, f"http://127.0.0.1:{origin.port}/", check=False)
    assert (result.returncode == 0 and result.stdout == BODY) is reaches, result.stderr
    assert peers.wait_for_idle(entry)


def test_translated_kestal_ssr_upstream_carries_its_prefix(start_service, origin):
    port = peers.free_port()
    start_service(prefixed_listener(port))
    args = ["-l", "socks5://127.0.0.1:0", "-r", f"ssr://127.0.0.1:{port}/verify_simple#{SECRET_PREFIX}"]
    translated = m.translate_kestal_args(args)
    assert translated.ok, [w.message for w in translated.warnings] + [u.message for u in translated.unsupported]
    # The prefix travels as the hop's fragment, not as credentials, and every
    # view of the configuration masks it.
    assert f'#{ENCODED_PREFIX}"' in translated.toml and "@127.0.0.1" not in translated.toml
    redacted = translated.config().redacted_toml()
    assert "s3cret" not in redacted and f"ssr://127.0.0.1:{port}/,verify_simple#****" in redacted
    c = m.PyConnection(args)
    try:
        result = curl("--socks5-hostname", c.sockname, f"http://127.0.0.1:{origin.port}/")
        assert result.stdout == BODY
    finally:
        c.close()


def test_the_hop_prefix_never_shows(start_service):
    port = peers.free_port()
    text = entry_through(f"ssr://127.0.0.1:{port}/,verify_simple#{ENCODED_PREFIX}")
    for s in (m.PyCorvaneConfig.from_toml(text).redacted_toml(), repr(m.explain_config_toml(text))):
        assert "s3cret" not in s and "#****" in s, s
    assert "s3cret" not in repr(m.route_explain(text, "example.com:80"))
    # An error shown on the URI's own line masks it too.
    with pytest.raises(m.ConfigError) as info:
        m.PyCorvaneConfig.from_toml(text.replace(ENCODED_PREFIX + '"', ENCODED_PREFIX + '" x'))
    assert "s3cret" not in str(info.value), str(info.value)
