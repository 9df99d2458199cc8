"""kestal URI inspection, the strict command-line check, the run-time
options and the compatibility logging, through the module functions."""

import os
import subprocess
import sys
import textwrap

import pytest

import _corvane as m


def test_check_kestal_uri_summarises_a_parsed_uri():
    info = m.check_kestal_uri("socks5+secure+in://user:hunter2@h:1080?rule=r1")
    assert (info.scheme, info.host, info.port) == ("socks5", "h", 1080)
    assert (info.tls, info.ssl, info.inbound, info.backward_num) == (True, True, True, 1)
    assert (info.has_auth, info.has_rule, info.is_reverse_listener) == (True, True, False)
    assert info.redacted_display == "socks5+tls+ssl+in://****:****@h:1080?rule=r1"
    assert info.error is None
    assert repr(info) == "UriInfo(scheme='socks5', host='h', port=1080, tls=true)"
    assert "hunter2" not in repr(info) + info.redacted_display


@pytest.mark.parametrize(
    "uri,tls,ssl,inbound,backward_num",
    [
        ("http+tls://h:1", True, False, False, 0),
        ("http+ssl://h:1", True, True, False, 0),
        ("wss://h:1", True, False, False, 0),
        ("socks5+in+in://h:1", False, False, True, 2),
        ("http://h:1", False, False, False, 0),
    ],
)
def test_check_kestal_uri_flags(uri, tls, ssl, inbound, backward_num):
    info = m.check_kestal_uri(uri)
    assert (info.tls, info.ssl, info.inbound, info.backward_num) == (tls, ssl, inbound, backward_num)


@pytest.mark.parametrize("uri,reverse", [("backward://h:1", True), ("bind://:9", True), ("listen://:9", True),
                                         ("rebind://:9", True), ("bind+http://:9", False)])
def test_reverse_listener_words(uri, reverse):
    assert m.check_kestal_uri(uri).is_reverse_listener is reverse


def test_check_kestal_uri_reports_a_failure_inside_the_object():
    info = m.check_kestal_uri("user:hunter2@h:1")
    assert info.error == "invalid URI: missing scheme in URI: ****@h:1"
    assert repr(info) == "UriInfo(error='invalid URI: missing scheme in URI: ****@h:1')"
    assert (info.scheme, info.host, info.redacted_display) == ("", "", "")
    assert (info.port, info.backward_num) == (0, 0)
    assert not any([info.tls, info.ssl, info.inbound, info.has_auth, info.has_rule, info.is_reverse_listener])


def test_result_objects_are_read_only():
    info = m.check_kestal_uri("http://h:1")
    with pytest.raises(AttributeError):
        info.port = 2
    with pytest.raises(TypeError):
        m.PyUriInfo()


def test_redact_kestal_uri():
    uri = "socks5://user:hunter2@h:1080"
    assert m.redact_kestal_uri(uri) == m.check_kestal_uri(uri).redacted_display == "socks5://****:****@h:1080"
    assert m.redact_kestal_uri("http://h:1#user:hunter2") == "http://****:****@h:1"
    with pytest.raises(m.UnsupportedFeatureError) as info:
        m.redact_kestal_uri("foo://user:hunter2@h:1")
    assert str(info.value) == "invalid kestal URI: unsupported protocol: foo"


def test_supported_features_is_a_fresh_fixed_list():
    first = m.supported_features()
    assert first == ["http", "socks4", "socks4a", "socks5", "shadowsocks", "trojan", "redir", "unix", "bind",
                     "listen", "backward", "rebind", "direct"]
    first.clear()
    assert len(m.supported_features()) == 13


@pytest.mark.parametrize(
    "uri,role,section,modifiers",
    [
        ("backward://h:1", "server", "reverse_servers", []),
        ("bind+in://:1", "server", "reverse_servers", ["+in"]),
        ("socks5+in://h:1", "client", "reverse_clients", ["+in"]),
        ("socks5+in+in://h:1", "client", "reverse_clients", ["+in", "+in"]),
        ("http://h:1", "unknown", "unknown", []),
        ("http+secure://h:1", "unknown", "unknown", ["+tls", "+ssl"]),
        ("wss://h:1", "unknown", "unknown", ["+tls"]),
    ],
)
def test_describe_reverse_kestal_uri(uri, role, section, modifiers):
    summary = m.describe_reverse_kestal_uri(uri)
    assert (summary.role, summary.toml_section, summary.modifiers) == (role, section, modifiers)
    summary.modifiers.append("changed")
    assert summary.modifiers == modifiers


def test_reverse_summary_masks_credentials():
    summary = m.describe_reverse_kestal_uri("http+in://user:hunter2@h:1")
    assert summary.has_auth is True and summary.tls is False and summary.scheme == "http"
    assert summary.target == "http+in://****:****@h:1"
    assert repr(summary) == (
        "ReverseUriSummary(role=client, target=http+in://****:****@h:1, toml_section=reverse_clients, has_auth=true)"
    )
    with pytest.raises(m.UnsupportedFeatureError, match="^invalid kestal URI: "):
        m.describe_reverse_kestal_uri("nope")


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["-l", "http://:1", "-r", "socks5://a:1__http://b:2", "-s", "rr", "-a", "-5", "-d", "-vv", "--auth", "60"],
        ["-ul", "socks5://:1", "-ur", "socks5://b:2", "--sys", "--reuse", "-h"],
    ],
)
def test_validate_kestal_args_accepts_the_executable_contract(args):
    assert m.validate_kestal_args(args) is None


@pytest.mark.parametrize(
    "args,message",
    [
        (["-l", "http://:1", "-x"], "kestal: unknown option or positional argument '-x'"),
        (["http://:1"], "kestal: unknown option or positional argument 'http://:1'"),
        (["--listen", "http://:1"], "kestal: unknown option or positional argument '--listen'"),
        (["-s", "round_robin"], "kestal: unknown option or positional argument '-s round_robin'"),
        (["-l", "http://:1", "http://user:hunter2@h:1"],
         "kestal: unknown option or positional argument 'http://****@h:1'"),
        (["-l"], "kestal argument error: missing required argument: -l requires a value"),
        (["-s", "RR"], "kestal argument error: invalid kestal arguments: invalid choice: 'RR' (choose from fa, rr, rc, lc)"),
        (["-l", "foo://h"], "kestal argument error: invalid kestal arguments: invalid -l URI: unsupported protocol: foo"),
        (["-a", "1e3"], "kestal argument error: invalid kestal arguments: -a value '1e3' is not a valid integer"),
        (["-ur", "tls://h:1"],
         "kestal argument error: invalid kestal arguments: invalid udp-remote URI: invalid URI: URI scheme has no protocol"),
    ],
)
def test_validate_kestal_args_refusals(args, message):
    with pytest.raises(ValueError) as info:
        m.validate_kestal_args(args)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args,expected",
    [
        ([], (2592000, False, False, 0, "info")),
        (["-v"], (2592000, False, False, 1, "debug")),
        (["-vv"], (2592000, False, False, 2, "debug")),
        (["-vvv"], (2592000, False, False, 3, "trace")),
        (["-v", "-vv"], (2592000, False, False, 3, "trace")),
        (["-d"], (2592000, False, True, 0, "debug")),
        (["-d", "-vvv"], (2592000, False, True, 3, "trace")),
        (["--auth", "60"], (60, False, False, 0, "info")),
        (["--auth", "0"], (0, False, False, 0, "info")),
        (["--auth", "-30"], (0, False, False, 0, "info")),
        (["--sys"], (2592000, True, False, 0, "info")),
        (["-v"] * 300, (2592000, False, False, 255, "trace")),
    ],
)
def test_kestal_runtime_options(args, expected):
    options = m.kestal_runtime_options(args)
    assert list(options) == ["auth_timeout_seconds", "system_proxy", "debug", "verbose_level", "default_log_level"]
    assert tuple(options.values()) == expected


def test_kestal_runtime_options_refuses_what_the_parser_refuses():
    with pytest.raises(ValueError, match="^kestal argument error: invalid kestal arguments: --auth value 'x'"):
        m.kestal_runtime_options(["--auth", "x"])


def _logging_run(code, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR")}
    environment.update(env)
    environment["PYTHONPATH"] = os.path.dirname(m.__file__)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=60)


def test_init_kestal_logging_skips_bad_directives_once():
    out = _logging_run(
        """
        import _corvane
        assert _corvane.init_kestal_logging("info,a=bogus") is None
        assert _corvane.init_kestal_logging("info,b=bogus") is None  # the first installation stays
        """
    )
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stderr.splitlines() if line.startswith("ignoring")]
    assert len(lines) == 1 and lines[0].startswith("ignoring `a=bogus`: "), out.stderr


def test_init_kestal_logging_prefers_a_valid_environment_filter():
    out = _logging_run('import _corvane; _corvane.init_kestal_logging("info,a=bogus")', CORVANE_LOG="warn")
    assert out.returncode == 0 and out.stderr == "", out.stderr
    out = _logging_run('import _corvane; _corvane.init_kestal_logging("info,a=bogus")', CORVANE_LOG="=oops")
    assert out.returncode == 0, out.stderr
    assert "ignoring `a=bogus`" in out.stderr and "oops" not in out.stderr


@pytest.mark.parametrize(
    "cls,properties",
    [
        (m.PyUriInfo, ["scheme", "host", "port", "tls", "ssl", "inbound", "backward_num", "has_auth", "has_rule",
                       "is_reverse_listener", "redacted_display", "error"]),
        (m.PyReverseUriSummary, ["role", "scheme", "target", "has_auth", "toml_section", "tls", "modifiers"]),
    ],
)
def test_result_classes_are_properties_only(cls, properties):
    members = [k for k in vars(cls) if k not in {"__new__", "__doc__", "__module__", "__repr__"}]
    assert members == properties
    assert all(vars(cls)[p].__doc__ is None for p in properties)
    assert cls.__doc__ is None
