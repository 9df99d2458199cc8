"""Member tables of the configuration, service and handle classes, and the
texts of members whose engine part is not built yet."""

import inspect

import pytest

import _corvane

m = _corvane

# class -> [(member, text signature, static)], in method-table order
MEMBERS = {
    "PyCorvaneConfig": [
        ("from_toml", "(toml_str)", True),
        ("from_file", "(path)", True),
        ("redacted_toml", "($self)", False),
    ],
    "PyCorvaneService": [
        ("from_toml", "(toml_str)", True),
        ("from_file", "(path)", True),
        ("start", "($self)", False),
        ("start_with_compatibility_options",
         "($self, auth_timeout_seconds, system_proxy)", False),
    ],
    "PyTranslationResult": [
        ("__repr__", None, False),
        ("config", "($self)", False),
        ("toml", None, False),
        ("warnings", None, False),
        ("unsupported", None, False),
        ("ok", None, False),
        ("tier", None, False),
    ],
    "PyConnection": [
        ("__repr__", None, False),
        ("close", "($self)", False),
        ("wait_closed", "($self)", False),
        ("__enter__", "($self)", False),
        ("__exit__", "($self, _exc_type, _exc_value, _traceback)", False),
        ("__del__", "($self)", False),
        ("connection_stats", "()", True),
        ("reset_connection_stats", "()", True),
        ("state", None, False),
        ("closed", None, False),
        ("config", None, False),
        ("peername", None, False),
        ("sockname", None, False),
        ("extra_info", None, False),
    ],
    "PyCorvaneHandle": [
        ("bound_addresses", "($self)", False),
        ("status", "($self)", False),
        ("metrics_text", "($self)", False),
        ("reload_toml", "($self, toml_str)", False),
        ("shutdown", "($self)", False),
        ("__enter__", "($self)", False),
        ("__exit__", "($self, _exc_type, _exc_value, _traceback)", False),
    ],
    "PyAppliedSystemProxy": [
        ("restore", "($self)", False),
        ("__enter__", "($self)", False),
        ("__exit__", "($self, _exc_type, _exc_value, _traceback)", False),
    ],
}

MACHINERY = {"__new__", "__doc__", "__module__"}


@pytest.mark.parametrize("name", MEMBERS)
def test_member_tables(name):
    cls = getattr(m, name)
    members = [k for k in vars(cls) if k not in MACHINERY]
    assert members == [member for member, _, _ in MEMBERS[name]]
    for member, signature, static in MEMBERS[name]:
        attr = inspect.getattr_static(cls, member)
        assert isinstance(attr, staticmethod) == static, member
        if signature is not None:
            assert getattr(cls, member).__text_signature__ == signature, member


@pytest.mark.parametrize("name", MEMBERS)
def test_member_docstrings(name):
    cls = getattr(m, name)
    for member, _, _ in MEMBERS[name]:
        doc = getattr(cls, member).__doc__
        if member == "__repr__":
            continue  # the interpreter's own slot wrapper
        if (name, member) == ("PyTranslationResult", "tier"):
            assert doc.startswith("Manifest-aligned aggregate compatibility tier.\n\nThis is the single source")
        elif (name, member) == ("PyCorvaneService", "start_with_compatibility_options"):
            assert doc == (
                "Start with the compatibility-only runtime hooks parsed from kestal\n"
                "arguments. Native Corvane service startup never uses this path.\n"
                "\n"
                "Only `--auth` reuse and `--sys` reach the supervisor as typed hooks;\n"
                "`-d`/`-v` log policy is resolved by the caller via\n"
                "`default_log_level()`/`init_kestal_logging` before startup."
            )
        else:
            assert doc is None, member



