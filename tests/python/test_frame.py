"""The calling frame: argument binding and conversion texts."""

import collections.abc

import pytest

import _corvane

m = _corvane


BINDING_ERRORS = [
    # (call, message)
    (lambda: m.translate_kestal_args(),
     "translate_kestal_args() missing 1 required positional argument: 'args'"),
    (lambda: m.route_explain(),
     "route_explain() missing 2 required positional arguments: 'toml_str' and 'target'"),
    (lambda: m.route_explain("x"),
     "route_explain() missing 1 required positional argument: 'target'"),
    (lambda: m.route_explain(target="x"),
     "route_explain() missing 1 required positional argument: 'toml_str'"),
    (lambda: m.route_explain("a", "b", "c"),
     "route_explain() takes 2 positional arguments but 3 were given"),
    (lambda: m.route_explain("a", toml_str="b"),
     "route_explain() got multiple values for argument 'toml_str'"),
    (lambda: m.check_kestal_uri(url="x"),
     "check_kestal_uri() got an unexpected keyword argument 'url'"),
    (lambda: m.check_kestal_uri("x", uri="y"),
     "check_kestal_uri() got multiple values for argument 'uri'"),
    (lambda: m.PyConnection(),
     "PyConnection.__new__() missing 1 required positional argument: 'uris'"),
    (lambda: m.PyConnection(uris=["a"]),
     "PyConnection.__new__() got some positional-only arguments passed as keyword "
     "arguments: 'uris'"),
    (lambda: m.PyCorvaneService(),
     "PyCorvaneService.__new__() missing 1 required positional argument: 'config'"),
    (lambda: m.PyCorvaneService(1, 2),
     "PyCorvaneService.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: m.PyCorvaneService(cfg=1),
     "PyCorvaneService.__new__() got an unexpected keyword argument 'cfg'"),
    (lambda: m.PyCorvaneConfig.from_toml(),
     "PyCorvaneConfig.from_toml() missing 1 required positional argument: 'toml_str'"),
    (lambda: m.PyCorvaneService.from_file("a", "b"),
     "PyCorvaneService.from_file() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_error_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_functions_without_parameters_refuse_any_argument():
    with pytest.raises(TypeError, match=r"supported_features\(\) takes no arguments"):
        m.supported_features(1)
    with pytest.raises(TypeError, match=r"supported_features\(\) takes no keyword arguments"):
        m.supported_features(x=1)


CONVERSION_ERRORS = [
    # (call, exception, message, parameter named by the note)
    (lambda: m.check_kestal_uri(1), TypeError, "'int' object is not an instance of 'str'", "uri"),
    (lambda: m.check_kestal_uri(None), TypeError, "'None' is not an instance of 'str'", "uri"),
    (lambda: m.check_kestal_uri(b"x"), TypeError, "'bytes' object is not an instance of 'str'",
     "uri"),
    (lambda: m.route_explain("a", 2), TypeError, "'int' object is not an instance of 'str'",
     "target"),
    (lambda: m.kestal_runtime_options(5), TypeError,
     "'int' object is not an instance of 'Sequence'", "args"),
    (lambda: m.kestal_runtime_options(x for x in "a"), TypeError,
     "'generator' object is not an instance of 'Sequence'", "args"),
    (lambda: m.kestal_runtime_options(["-v", 1]), TypeError,
     "'int' object is not an instance of 'str'", "args"),
    (lambda: m.translate_kestal_uri("a", 5), TypeError,
     "'int' object is not an instance of 'Sequence'", "remotes"),
    (lambda: m.test_upstream_connect("a", "b"), TypeError, "must be real number, not str",
     "timeout_secs"),
    (lambda: m.PyCorvaneService("x"), TypeError,
     "'str' object is not an instance of 'PyCorvaneConfig'", "config"),
    (lambda: m.PyCorvaneService(config="x"), TypeError,
     "'str' object is not an instance of 'PyCorvaneConfig'", "config"),
    (lambda: m.PyConnection(5), TypeError, "'int' object is not an instance of 'Sequence'",
     "uris"),
    (lambda: m.PyConnection(["a"], "b", 3), TypeError, "'int' object is not an instance of 'str'",
     "args"),
    (lambda: m.PyCorvaneConfig.from_file(path=1), TypeError,
     "'int' object is not an instance of 'str'", "path"),
]


@pytest.mark.parametrize("call,exc_type,message,param", CONVERSION_ERRORS)
def test_conversion_errors_name_the_parameter(call, exc_type, message, param):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message
    if hasattr(BaseException, "add_note"):
        assert info.value.__notes__ == [f"while processing '{param}'"]


def test_text_that_cannot_be_utf8_keeps_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError) as info:
        m.check_kestal_uri("\ud800")
    if hasattr(BaseException, "add_note"):
        assert info.value.__notes__ == ["while processing 'uri'"]


class _Words(collections.abc.Sequence):
    def __init__(self, *words):
        self._words = words

    def __getitem__(self, i):
        return self._words[i]

    def __len__(self):
        return len(self._words)


class _Text(str):
    pass


ACCEPTED_BUILT = [
    # The same conversions in front of bodies that exist: the call returns.
    (lambda: m.kestal_runtime_options(["-v"]), 1),
    (lambda: m.kestal_runtime_options(("-v",)), 1),
    (lambda: m.kestal_runtime_options("vv"), 0),  # a str is the sequence of its characters
    (lambda: m.kestal_runtime_options(_Words("-v", "-d")), 1),
    (lambda: m.check_kestal_uri(_Text("http://h:1")).port, 1),
    (lambda: m.check_kestal_uri(uri="http://h:1").port, 1),
    (lambda: m.translate_kestal_uri("http://:1", None).ok, True),
    (lambda: m.explain_kestal_uri(uri=_Text("http://:1"))["ok"], True),
    (lambda: m.translate_kestal_uri(local=_Text("http://:1"), remotes=("socks5://h:1",)).ok, True),
]


def test_connection_arguments_reach_the_body():
    # "a" converts, then fails as a kestal listener.
    with pytest.raises(m.ConnectionError, match="^translation failed: invalid URI: "):
        m.PyConnection(["a"], "b", "c")


@pytest.mark.parametrize("call,expected", ACCEPTED_BUILT)
def test_accepted_arguments_reach_built_bodies(call, expected):
    result = call()
    if isinstance(result, dict):
        result = result["verbose_level"]
    assert result == expected
