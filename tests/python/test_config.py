"""PyCorvaneConfig: loading from text and from files, the exceptions of each
failure, the redacted view, and other threads running during the work."""

import pathlib
import subprocess
import sys
import threading
import time
import tomllib

import pytest

import _corvane

m = _corvane

LISTENER = '[[listeners]]\nname = "in"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'


def test_from_text_from_file_and_on_an_instance(tmp_path, monkeypatch):
    text = "# kept only in the source\nversion = 1\n" + LISTENER
    (tmp_path / "c.toml").write_text(text)
    monkeypatch.chdir(tmp_path)
    loaded = [
        m.PyCorvaneConfig.from_toml(text),
        m.PyCorvaneConfig.from_toml(toml_str=text),
        m.PyCorvaneConfig.from_file(str(tmp_path / "c.toml")),
        m.PyCorvaneConfig.from_file(path="c.toml"),  # against the current directory
    ]
    loaded.append(loaded[0].from_toml(text))
    for config in loaded:
        assert type(config) is m.PyCorvaneConfig
    assert len({config.redacted_toml() for config in loaded}) == 1
    # Without `version` the text loads as with `version = 1`.
    m.PyCorvaneConfig.from_toml(LISTENER)


LOAD_ERRORS = [
    ("version = 2\n[process]\nlog_level = \"loud\"\n",
     "config error: unsupported config version: 2"),
    ("[process]\nlog_level = \"x\"\n[timeouts]\nconnect = \"y\"\nhandshake = \"z\"\n",
     "config error: configuration error at timeouts.handshake: invalid duration: z; "
     "configuration error at timeouts.connect: invalid duration: y; "
     "configuration error at process.log_level: unknown log level: x"),
    ("version = = 1\n",
     "config error: TOML parse error at line 1, column 11\n  |\n1 | version = = 1\n"
     "  |           ^\nError while parsing value: could not determine value type\n"),
    ("[[upstreams]]\nid = \"u\"\n",
     "config error: TOML parse error at line 1, column 1\n  |\n1 | [[upstreams]]\n"
     "  | ^^^^^^^^^^^^^\nmissing field `uri`\n"),
    # A raw listener aimed at its own port would connect to itself.
    ('version = 1\n[[listeners]]\nname = "loop"\nbind = "0.0.0.0:9022"\nprotocols = ["raw"]\n'
     'fixed_target = "127.0.0.1:9022"\n',
     "config error: configuration error at listeners[0].fixed_target: fixed_target 127.0.0.1:9022 is the "
     "listener's own address 0.0.0.0:9022: every connection would connect back to the listener"),
    # Raw listeners aimed at each other.
    ('version = 1\n[[listeners]]\nname = "a"\nbind = "127.0.0.1:9023"\nprotocols = ["raw"]\n'
     'fixed_target = "127.0.0.1:9024"\n[[listeners]]\nname = "b"\nbind = "127.0.0.1:9024"\nprotocols = ["raw"]\n'
     'fixed_target = "127.0.0.1:9023"\n',
     "config error: configuration error at listeners[0].fixed_target: fixed_target 127.0.0.1:9024 leads round a "
     "loop of fixed targets through listeners 'a' -> 'b' -> 'a': every connection would go round it until the "
     "connection limits are full"),
    (LISTENER + 'local_bind = "127.0.0.1"\n',
     "config error: configuration error at listeners[0].local_bind: listener 'in' has invalid local_bind "
     "'127.0.0.1' (expected ip:port or [ipv6]:port, port 0 for any)"),
    # The example in the text survives the masking of URIs in error texts.
    ('version = 1\n[[upstreams]]\nid = "u"\nuri = "ss://127.0.0.1:8388"\n',
     "config error: configuration error at upstreams[0].uri: shadowsocks hop 1 has no credentials: put the method "
     "and password before the host, as in method:password@host:port"),
    # A failure on a line that holds a secret shows it masked.
    (LISTENER + 'trojan = ["hunter2", 5]\n',
     "config error: TOML parse error at line 5, column 22\n  |\n5 | trojan = [****, 5]\n"
     "  |                 ^\ninvalid type: integer `5`, expected a string\n"),
]


@pytest.mark.parametrize("text,message", LOAD_ERRORS)
def test_load_failures_are_config_errors(text, message):
    with pytest.raises(m.ConfigError) as info:
        m.PyCorvaneConfig.from_toml(text)
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert isinstance(info.value, m.CorvaneError)


# Texts an error quotes from: the line of a syntax error, a value of the
# wrong kind, a secret under a mistyped key. None may show the secret.
LEAKY = {
    "uri-on-a-bad-line": 'version = 1\n[[upstreams]]\nid = "u"\nuri = "socks5://alice:hunter2@127.0.0.1:1080" x\n',
    "uri-in-an-array": 'version = 1\n[[upstreams]]\nid = "u"\nuri = ["socks5://alice:hunter2@127.0.0.1:1080"]\n',
    "mistyped-key": 'version = 1\n' + LISTENER + '[listeners.auth]\ntype = "password"\nusername = "u"\n'
                    'pasword = "hunter2"\n',
}


@pytest.mark.parametrize("text", LEAKY.values(), ids=LEAKY.keys())
def test_config_and_reload_errors_never_show_credentials(text):
    with pytest.raises(m.ConfigError) as loaded:
        m.PyCorvaneConfig.from_toml(text)
    with pytest.raises(m.ConfigError) as started:
        m.PyCorvaneService.from_toml(text)
    handle = m.PyCorvaneService.from_toml("version = 1\n" + LISTENER).start()
    try:
        with pytest.raises(m.ReloadError) as reloaded:
            handle.reload_toml(text)
    finally:
        handle.shutdown()
    for error in (loaded, started, reloaded):
        shown = str(error.value)
        assert "hunter2" not in shown and "alice" not in shown, shown
        assert "****" in shown, shown


def test_file_failures_are_config_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "latin1.toml").write_bytes(b'name = "caf\xe9"\n')
    (tmp_path / "v2.toml").write_text("version = 2\n")
    cases = [
        ("missing.toml",
         "config error: failed to read missing.toml: No such file or directory (os error 2)"),
        (str(tmp_path), f"config error: failed to read {tmp_path}: Is a directory (os error 21)"),
        ("latin1.toml", "config error: failed to read latin1.toml: stream did not contain valid UTF-8"),
        ("v2.toml", "config error: unsupported config version: 2"),
    ]
    for path, message in cases:
        with pytest.raises(m.ConfigError) as info:
            m.PyCorvaneConfig.from_file(path)
        assert str(info.value) == message


def test_text_of_another_type_is_a_type_error():
    with pytest.raises(TypeError) as info:
        m.PyCorvaneConfig.from_toml(b"version = 1")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'toml_str'"]


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost"],
        check=True, capture_output=True)
    return cert, key


# Every form a secret takes in a loadable configuration, with where its mask
# must stand in the redacted text.
SECRET_CONFIGS = {
    "table_forms": ("""
version = 1
[[listeners]]
name = "mixed"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]
auth = { type = "password", username = "alice", password = "pw-listener" }

[[upstreams]]
id = "up"
uri = "socks5://bob:pw-upstream@127.0.0.1:1080"

[admin]
bind = "127.0.0.1:0"
[admin.auth]
bearer_token = "pw-bearer"

[[reverse_servers]]
id = "rs"
control_bind = "127.0.0.1:0"
external_bind = "127.0.0.1:0"
auth_username = "u"
auth_password = "pw-reverse-server"
""", [
        (("listeners", 0, "auth", "password"), "****"),
        (("listeners", 0, "auth", "username"), "alice"),
        (("upstreams", 0, "uri"), "socks5://****@127.0.0.1:1080"),
        (("admin", "auth", "bearer_token"), "****"),
        (("reverse_servers", 0, "auth_password"), "****"),
        (("reverse_servers", 0, "auth_username"), "u"),
    ]),
    "array_forms": ("""
[[listeners]]
name = "ss"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
shadowsocks = ["aes-256-gcm", "pw-shadowsocks"]

[[listeners]]
name = "tj"
bind = "127.0.0.1:0"
protocols = ["trojan"]
trojan = ["pw-trojan"]
tls = { cert = "{cert}", key = "{key}" }

[[listeners]]
name = "arr"
bind = "127.0.0.1:0"
protocols = ["socks5"]
auth = ["password", "alice", "pw-auth-array", "CORVANE_TEST_PW"]
""", [
        (("listeners", 0, "shadowsocks"), ["aes-256-gcm", "****"]),
        (("listeners", 1, "trojan"), ["****"]),
        (("listeners", 2, "auth"), ["password", "alice", "****", "****"]),
    ]),
    "environment_names_and_reverse_client": ("""
[[listeners]]
name = "env"
bind = "127.0.0.1:0"
protocols = ["http"]
[listeners.auth]
type = "password"
username = "carol"
password_env = "CORVANE_TEST_PW"

[admin]
bind = "127.0.0.1:0"
auth = { basic_auth = { user = "root", password = "pw-basic" } }

[[reverse_clients]]
id = "rc"
server_addr = "127.0.0.1:9"
server_uri = "socks5://dave:pw-client-uri@127.0.0.1:9"
auth_username = "u"
auth_password = "pw-reverse-client"
default_target_host = "127.0.0.1"
default_target_port = 9
""", [
        (("listeners", 0, "auth", "password_env"), "****"),
        (("admin", "auth", "basic_auth", "password"), "****"),
        (("admin", "auth", "basic_auth", "user"), "root"),
        (("reverse_clients", 0, "server_uri"), "socks5://****@127.0.0.1:9"),
        (("reverse_clients", 0, "auth_password"), "****"),
    ]),
    "bearer_token_env": ("""
[admin]
bind = "127.0.0.1:0"
[admin.auth]
bearer_token_env = "CORVANE_TEST_TOKEN"
""", [
        (("admin", "auth", "bearer_token_env"), "****"),
    ]),
}


@pytest.mark.parametrize("name", SECRET_CONFIGS)
def test_redacted_toml_masks_every_secret_form(name, tls_files, monkeypatch):
    monkeypatch.setenv("CORVANE_TEST_PW", "pw-from-env")
    monkeypatch.setenv("CORVANE_TEST_TOKEN", "pw-token-from-env")
    template, expected = SECRET_CONFIGS[name]
    cert, key = tls_files
    text = template.replace("{cert}", str(cert)).replace("{key}", str(key))
    config = m.PyCorvaneConfig.from_toml(text)

    redacted = config.redacted_toml()
    assert "pw-" not in redacted and "CORVANE_TEST" not in redacted
    document = tomllib.loads(redacted)
    for path, value in expected:
        node = document
        for step in path:
            node = node[step]
        assert node == value, path
    # Rendered afresh from the same source every time.
    assert config.redacted_toml() == redacted


def test_redacted_toml_is_the_canonical_form():
    config = m.PyCorvaneConfig.from_toml(
        "# comment\nversion = 1\n[[upstreams]]\nuri = \"socks5://127.0.0.1:1\" # no credentials\n"
        "id = \"up\"\n\n[process]\nlog_level = 'info'\n")
    assert config.redacted_toml() == (
        'version = 1\n\n[process]\nlog_level = "info"\n\n'
        '[[upstreams]]\nid = "up"\nuri = "socks5://127.0.0.1:1"\n')


# With the forced switch of the interpreter lock put off, another thread can
# only run while the call has released the lock.
@pytest.mark.parametrize("work", ["from_toml", "from_file", "redacted_toml"])
def test_another_thread_runs_while_a_config_loads(work, tmp_path):
    text = "".join(
        f'[[upstreams]]\nid = "u{i}"\nuri = "socks5://user:pw@127.0.0.1:{1000 + i}"\n'
        for i in range(2000))
    path = tmp_path / "big.toml"
    path.write_text(text)
    loaded = m.PyCorvaneConfig.from_toml(text)
    calls = {
        "from_toml": lambda: m.PyCorvaneConfig.from_toml(text),
        "from_file": lambda: m.PyCorvaneConfig.from_file(str(path)),
        "redacted_toml": loaded.redacted_toml,
    }

    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            # Gives the lock back on every round, so the caller gets it again.
            time.sleep(0.0005)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    worker = threading.Thread(target=tick)
    try:
        worker.start()
        before = ticks[0]
        calls[work]()
        after = ticks[0]
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(previous)
    assert after > before
