"""The module's exception classes."""

import builtins

import pytest

import _corvane
from published import EXCEPTIONS


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_class_shape(name):
    cls = getattr(_corvane, name)
    assert cls.__module__ == "_corvane"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ is None
    expected_base = Exception if name == "CorvaneError" else _corvane.CorvaneError
    assert cls.__bases__ == (expected_base,)


@pytest.mark.parametrize("name", EXCEPTIONS[1:])
def test_corvane_error_catches_every_module_exception(name):
    with pytest.raises(_corvane.CorvaneError):
        raise getattr(_corvane, name)("boom")


@pytest.mark.parametrize("name", ["ConnectionError", "TimeoutError"])
def test_same_named_classes_are_not_the_builtins(name):
    ours = getattr(_corvane, name)
    assert ours is not getattr(builtins, name)
    assert not issubclass(ours, OSError)
    # A handler for the built-in class of the same name lets ours pass.
    with pytest.raises(ours):
        try:
            raise ours("x")
        except getattr(builtins, name):
            pytest.fail("caught by the built-in handler")

