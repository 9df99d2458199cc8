"""apply_system_proxy and its guard, and the compatibility start's system
proxy, against GNOME's settings in a private keyfile backend: this
machine's own settings are never touched."""

import gc
import os
import socket
import subprocess
import threading

import pytest

import _corvane as m
from peers import BODY, curl

GSETTINGS = "/usr/bin/gsettings"
PROXY = "org.gnome.system.proxy"
KEYS = [
    (PROXY, "mode"),
    (PROXY, "ignore-hosts"),
    (PROXY, "autoconfig-url"),
    (PROXY + ".http", "host"),
    (PROXY + ".http", "port"),
    (PROXY + ".https", "host"),
    (PROXY + ".https", "port"),
    (PROXY + ".socks", "host"),
    (PROXY + ".socks", "port"),
]


def gsettings(*args):
    done = subprocess.run([GSETTINGS, *args], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def settings():
    return {f"{schema} {key}": gsettings("get", schema, key) for schema, key in KEYS}


@pytest.fixture(autouse=True)
def gnome(tmp_path, monkeypatch):
    # Set before anything runs gsettings, in this process and its children.
    monkeypatch.setenv("GSETTINGS_BACKEND", "keyfile")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    if not os.access(GSETTINGS, os.X_OK):
        pytest.skip("gsettings is not installed")
    if subprocess.run([GSETTINGS, "get", PROXY, "mode"], capture_output=True).returncode != 0:
        pytest.skip("the GNOME proxy schemas are not installed")
    yield tmp_path


@pytest.mark.parametrize("kind", ["HTTP", "Socks5", "socks", "socks4", "", "http "])
def test_unknown_kinds_are_refused_untouched(gnome, kind):
    with pytest.raises(ValueError) as info:
        m.apply_system_proxy(kind, "127.0.0.1:8080")
    assert str(info.value) == f"unknown proxy kind: {kind}"
    assert not (gnome / "glib-2.0" / "settings" / "keyfile").exists()


@pytest.mark.parametrize(
    "address", ["localhost:8080", "127.0.0.1", "[::1]", "::1:8080", "127.0.0.1:65536", "[fe80::1%eth0]:1", ""]
)
def test_addresses_that_are_not_socket_addresses_are_refused(gnome, address):
    with pytest.raises(ValueError) as info:
        m.apply_system_proxy("http", address)
    assert str(info.value) == "invalid proxy address: invalid socket address syntax"
    assert not (gnome / "glib-2.0" / "settings" / "keyfile").exists()


@pytest.mark.parametrize("args", [(1, "127.0.0.1:1"), ("http", b"127.0.0.1:1"), ("http",), ()])
def test_arguments_that_do_not_bind_raise_type_error(args):
    with pytest.raises(TypeError):
        m.apply_system_proxy(*args)


@pytest.mark.parametrize(
    "kind,address,schema,host,port",
    [
        ("http", "127.0.0.1:3128", ".http", "'127.0.0.1'", "3128"),
        ("socks5", "[::1]:1080", ".socks", "'::1'", "1080"),
        ("http", "127.0.0.1:0", ".https", "'127.0.0.1'", "0"),
    ],
)
def test_restore_puts_back_a_manual_proxy_and_a_pac_mode_exactly(kind, address, schema, host, port):
    for before in (
        {"mode": "manual", "host": "'proxy.corp'", "port": "8888", "ignore-hosts": "['*.corp', 'it\\'s']"},
        {"mode": "auto", "autoconfig-url": "'http://pac.corp/proxy.pac'"},
    ):
        for key, value in before.items():
            gsettings("set", PROXY + schema if key in ("host", "port") else PROXY, key, value)
        expected = settings()
        guard = m.apply_system_proxy(kind, address)
        assert type(guard).__name__ == "PyAppliedSystemProxy"
        assert gsettings("get", PROXY, "mode") == "'manual'"
        assert gsettings("get", PROXY + schema, "host") == host
        assert gsettings("get", PROXY + schema, "port") == port
        assert guard.restore() is None
        assert settings() == expected
        # Once only: a later change survives a second restore and __exit__.
        gsettings("set", PROXY, "mode", "none")
        assert guard.restore() is None
        assert guard.__exit__(None, None, None) is False
        assert gsettings("get", PROXY, "mode") == "'none'"


def test_with_block_restores_and_lets_the_exception_through():
    expected = settings()
    with pytest.raises(KeyError, match="inside"):
        with m.apply_system_proxy("socks5", "127.0.0.1:1080") as guard:
            assert isinstance(guard, m.PyAppliedSystemProxy)
            assert gsettings("get", PROXY + ".socks", "port") == "1080"
            raise KeyError("inside")
    assert settings() == expected


def test_a_dropped_guard_restores_and_a_second_apply_waits_for_it():
    expected = settings()
    guard = m.apply_system_proxy("http", "127.0.0.1:8080")
    with pytest.raises(ValueError) as info:
        m.apply_system_proxy("socks5", "127.0.0.1:1080")
    assert str(info.value) == "a system proxy applied by this process is still in force; restore it first"
    assert gsettings("get", PROXY + ".socks", "port") == "0"
    del guard
    gc.collect()
    assert settings() == expected
    m.apply_system_proxy("socks5", "127.0.0.1:1080").restore()
    assert settings() == expected


def test_the_class_has_no_constructor():
    with pytest.raises(TypeError, match="^cannot create 'builtins\\.PyAppliedSystemProxy' instances$"):
        m.PyAppliedSystemProxy()


def test_apply_fails_cleanly_where_the_settings_cannot_be_read(monkeypatch, gnome):
    monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))  # no schemas there
    with pytest.raises(ValueError) as info:
        m.apply_system_proxy("http", "127.0.0.1:8080")
    assert str(info.value).startswith(
        f"unable to inspect current system proxy settings: failed to execute '{GSETTINGS} get {PROXY} mode': "
        "exit status 1: "
    )
    monkeypatch.delenv("XDG_DATA_DIRS")
    m.apply_system_proxy("http", "127.0.0.1:8080").restore()  # nothing was left applied


def test_restores_from_two_threads_restore_once():
    expected = settings()
    guard = m.apply_system_proxy("http", "127.0.0.1:8080")
    errors = []

    def restore():
        try:
            guard.restore()
        except RuntimeError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=restore) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert set(errors) <= {"Already borrowed"}
    assert settings() == expected


def listeners(*entries):
    text = "version = 1\n"
    for name, bind, protocol in entries:
        text += f'[[listeners]]\nname = "{name}"\nbind = "{bind}"\nprotocols = ["{protocol}"]\n'
    return text


def test_compatibility_start_points_gnome_at_the_bound_listener(origin):
    expected = settings()
    service = m.PyCorvaneService.from_toml(
        listeners(("web", "127.0.0.1:0", "http"), ("socks", "127.0.0.1:0", "socks5"))
    )
    h = service.start_with_compatibility_options(auth_timeout_seconds=30, system_proxy=True)
    try:
        assert gsettings("get", PROXY, "mode") == "'manual'"
        host = gsettings("get", PROXY + ".socks", "host").strip("'")
        port = gsettings("get", PROXY + ".socks", "port")
        assert f"{host}:{port}" == h.bound_addresses()["socks"]
        assert gsettings("get", PROXY + ".http", "host") == "''"
        # The desktop's proxy serves.
        assert curl("--socks5-hostname", f"{host}:{port}", origin.url).stdout == BODY
    finally:
        h.shutdown()
    assert settings() == expected


def test_compatibility_start_on_every_address_uses_the_loopback(origin):
    expected = settings()
    h = m.PyCorvaneService.from_toml(listeners(("web", "0.0.0.0:0", "http"))).start_with_compatibility_options(
        30, True
    )
    try:
        port = h.bound_addresses()["web"].rsplit(":", 1)[1]
        assert gsettings("get", PROXY + ".http", "host") == "'127.0.0.1'"
        assert gsettings("get", PROXY + ".https", "port") == port
        assert curl("-x", f"http://127.0.0.1:{port}", origin.url).stdout == BODY
    finally:
        h.shutdown()
    assert settings() == expected


def test_compatibility_start_fails_without_touching_unreadable_settings(monkeypatch, gnome):
    monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))
    service = m.PyCorvaneService.from_toml(listeners(("web", "127.0.0.1:0", "http")))
    with pytest.raises(m.CorvaneError, match="unable to inspect current system proxy settings"):
        service.start_with_compatibility_options(30, True)
    assert not (gnome / "glib-2.0" / "settings" / "keyfile").exists()


def test_a_start_that_fails_after_the_apply_puts_the_settings_back(gnome):
    expected = settings()
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        text = listeners(("web", "127.0.0.1:0", "http"))
        text += f'[admin]\nenabled = true\nbind = "127.0.0.1:{taken.getsockname()[1]}"\n'
        service = m.PyCorvaneService.from_toml(text)
        with pytest.raises(m.CorvaneError):
            service.start_with_compatibility_options(30, True)
    finally:
        taken.close()
    assert (gnome / "glib-2.0" / "settings" / "keyfile").exists()  # it was applied, then restored
    assert settings() == expected
    m.apply_system_proxy("http", "127.0.0.1:8080").restore()  # no guard was left behind


def test_a_failed_restore_raises_once_and_is_not_tried_again(monkeypatch, gnome):
    guard = m.apply_system_proxy("socks5", "127.0.0.1:1080")
    monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))  # the settings programs now fail
    with pytest.raises(ValueError) as info:
        guard.restore()
    assert str(info.value).startswith(
        f"failed to restore '{GSETTINGS} set {PROXY} mode none': exit status 1: "
    )
    monkeypatch.delenv("XDG_DATA_DIRS")
    assert guard.restore() is None
    assert guard.__exit__(None, None, None) is False
    assert gsettings("get", PROXY, "mode") == "'manual'"  # as the failed restore left it
    m.apply_system_proxy("http", "127.0.0.1:8080").restore()  # the failed guard holds nothing


def start_pointing_gnome_at_it():
    return m.PyCorvaneService.from_toml(listeners(("web", "127.0.0.1:0", "http"))).start_with_compatibility_options(
        30, True
    )


def test_a_restore_that_fails_at_shutdown_is_raised(monkeypatch, gnome):
    h = start_pointing_gnome_at_it()
    assert gsettings("get", PROXY, "mode") == "'manual'"
    monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))  # the settings programs now fail
    with pytest.raises(m.ShutdownError) as info:
        h.shutdown()
    assert str(info.value).startswith(
        f"shutdown error: runtime error: failed to restore '{GSETTINGS} set {PROXY} mode none': exit status 1: "
    ), str(info.value)
    monkeypatch.delenv("XDG_DATA_DIRS")
    # The handle is consumed all the same; a second shutdown reports nothing.
    assert h.shutdown() is None
    with pytest.raises(m.CorvaneError, match="handle consumed"):
        h.status()
    assert gsettings("get", PROXY, "mode") == "'manual'"  # as the failed restore left it
    m.apply_system_proxy("http", "127.0.0.1:8080").restore()  # the service holds no guard any more


def test_a_restore_that_fails_in_exit_is_written_to_standard_error(monkeypatch, gnome, capfd):
    with start_pointing_gnome_at_it() as h:
        monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("shutdown error in __exit__: ")]
    assert len(lines) == 1, err
    assert lines[0].startswith(
        "shutdown error in __exit__: shutdown error: runtime error: "
        f"failed to restore '{GSETTINGS} set {PROXY} mode none': exit status 1: "
    ), lines[0]
    monkeypatch.delenv("XDG_DATA_DIRS")
    with pytest.raises(m.CorvaneError, match="handle consumed"):
        h.status()


def test_an_exception_in_the_block_goes_on_when_the_stop_fails_too(monkeypatch, gnome, capfd):
    with pytest.raises(KeyError, match="inside"):
        with start_pointing_gnome_at_it():
            monkeypatch.setenv("XDG_DATA_DIRS", str(gnome))
            raise KeyError("inside")
    assert "shutdown error in __exit__: shutdown error: " in capfd.readouterr().err
    monkeypatch.delenv("XDG_DATA_DIRS")


def test_a_clean_stop_raises_and_writes_nothing(capfd):
    expected = settings()
    with start_pointing_gnome_at_it():
        pass
    h = start_pointing_gnome_at_it()
    assert h.shutdown() is None
    assert "shutdown error" not in capfd.readouterr().err
    assert settings() == expected
