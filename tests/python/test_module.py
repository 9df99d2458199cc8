"""Loading the module and what its execution step publishes."""

import importlib
import subprocess
import sys
import textwrap
import types

import pytest

import _corvane
from published import CLASSES, CONSTRUCTIBLE, EXCEPTIONS, FUNCTIONS


def test_loads_from_the_abi3_file_of_the_build(module_file):
    assert _corvane.__file__ == str(module_file)
    assert module_file.name == "_corvane.abi3.so"


def test_abi3_file_imports_by_location_in_a_fresh_interpreter(module_file):
    # Loads the file under its own name, not through sys.path.
    code = textwrap.dedent(
        f"""
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("_corvane", {str(module_file)!r})
        spec = importlib.util.spec_from_file_location("_corvane", {str(module_file)!r}, loader=loader)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(module.__version__, len(module.__all__))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1.0.7", "50"]


def test_exports_only_the_entry_point(module_file):
    nm = subprocess.run(
        ["nm", "-D", "--defined-only", str(module_file)], capture_output=True, text=True
    )
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__corvane"]


def test_version_and_empty_doc():
    assert _corvane.__version__ == "1.0.7"
    assert _corvane.__doc__ == ""


def test_all_lists_the_50_names_in_registration_order():
    expected = CLASSES + list(FUNCTIONS) + EXCEPTIONS + ["__version__"]
    assert _corvane.__all__ == expected
    assert len(expected) == 50


def test_publishes_nothing_beyond_all():
    public = {name for name in vars(_corvane) if not name.startswith("__")}
    assert public == set(_corvane.__all__) - {"__version__"}


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(_corvane, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    # No instance __dict__ and no weak references.
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError, match="not an acceptable base type"):
        types.new_class("Derived", (cls,))


# The service, handle, system-proxy and outbound-connector classes name their
# module in the refusal; the record classes name the class alone.
QUALIFIED_REFUSAL = {"PyCorvaneConfig", "PyCorvaneHandle", "PyAppliedSystemProxy", "PyOutboundConnector"}


@pytest.mark.parametrize("name", sorted(set(CLASSES) - CONSTRUCTIBLE))
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError) as info:
        getattr(_corvane, name)()
    shown = f"builtins.{name}" if name in QUALIFIED_REFUSAL else name
    assert str(info.value) == f"cannot create '{shown}' instances"


@pytest.mark.parametrize(
    "name,signature", [("PyCorvaneService", "(config)"), ("PyConnection", "(uris, /, *args)")]
)
def test_constructor_signature_in_class_doc(name, signature):
    cls = getattr(_corvane, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ""


@pytest.mark.parametrize(
    "name", sorted(set(CLASSES) - CONSTRUCTIBLE - {"PyOutboundConnector", "PyOutboundStream"})
)
def test_other_classes_have_no_doc(name):
    assert getattr(_corvane, name).__doc__ is None


def test_outbound_class_docs():
    assert _corvane.PyOutboundStream.__doc__ == (
        "A connected native outbound stream.\n\n"
        "This deliberately exposes a small socket/asyncio-stream compatible surface\n"
        "instead of a file descriptor. Advanced transports (TLS, WebSocket, H2,\n"
        "and multi-hop chains) do not necessarily have a meaningful OS socket after\n"
        "the first hop. `read`/`write` are the canonical APIs; `sendall` sends\n"
        "all of its data, as a socket's does."
    )
    # The doc promises no method the class lacks.
    assert not hasattr(_corvane.PyOutboundStream, "recv")
    assert "recv" not in _corvane.PyOutboundStream.__doc__
    connector_doc = _corvane.PyOutboundConnector.__doc__
    assert connector_doc.startswith(
        "Python-accessible outbound connector for direct proxy chain connections.\n\n"
    )
    assert _corvane.PyOutboundConnector.__text_signature__ is None


@pytest.mark.parametrize("name,signature", FUNCTIONS.items())
def test_function_shape(name, signature):
    fn = getattr(_corvane, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__self__ is _corvane
    assert fn.__module__ == "_corvane"
    assert fn.__name__ == name
    assert fn.__text_signature__ == signature


DOCSTRINGS = {
    "validate_kestal_args": (
        "Validate the frozen executable parser contract without starting a service.\n"
        "Migration helpers intentionally retain their broader translation-only\n"
        "extension surface."
    ),
    "run_kestal_test": "Run the native compatibility upstream test without starting listeners.",
    "diagnostics_for_uri": (
        "Return diagnostic-only compatibility information for a kestal URI.\n\n"
        "Entries describe translation warnings and unsupported features; this does\n"
        "not prove that the URI is executable. Use `check_kestal_uri` for the\n"
        "actionable compatibility check."
    ),
}
# Worded freely, but with this many lines.
DOCSTRING_LINES = {"kestal_runtime_options": 3, "init_kestal_logging": 2}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_docstrings(name):
    doc = getattr(_corvane, name).__doc__
    if name in DOCSTRINGS:
        assert doc == DOCSTRINGS[name]
    elif name in DOCSTRING_LINES:
        assert len(doc.splitlines()) == DOCSTRING_LINES[name]
    else:
        assert doc is None


def test_reimport_builds_a_new_module_from_the_same_objects():
    first = _corvane
    try:
        del sys.modules["_corvane"]
        second = importlib.import_module("_corvane")
        assert second is not first
        for name in CLASSES + EXCEPTIONS:
            assert getattr(second, name) is getattr(first, name), name
        assert second.route_explain.__self__ is second
        assert second.__all__ == first.__all__
    finally:
        sys.modules["_corvane"] = first


def test_refuses_to_load_into_a_sub_interpreter(module_file):
    code = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path.insert(0, {str(module_file.parent)!r}); import _corvane")
        except interpreters.RunFailedError as e:
            print(e)
        else:
            print("loaded")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if "No module named '_xxsubinterpreters'" in out.stderr:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(
        "<class 'ImportError'>: _corvane cannot be loaded into a sub-interpreter"
    )
