"""The package as a whole: the stubs name what the extension has, with the same parameters; the
package re-exports it all, documented; cmake --install puts it where the interpreter imports it."""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import huffcrypt
import huffcrypt._huffcrypt as extension
from conftest import need

PACKAGE = Path(huffcrypt.__file__).parent
STUB = ast.parse((PACKAGE / "_huffcrypt.pyi").read_text())


def public(names) -> set[str]:
    return {name for name in names if not name.startswith("_") or name == "__version__"}


def stub_members(body) -> dict[str, ast.AST]:
    members: dict[str, ast.AST] = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members[node.target.id] = node
    return members


def stub_parameters(function: ast.FunctionDef) -> list[str]:
    arguments = function.args
    names = [argument.arg for argument in arguments.posonlyargs + arguments.args if argument.arg != "self"]
    return names + ["*"] * bool(arguments.kwonlyargs) + [argument.arg for argument in arguments.kwonlyargs]


def extension_parameters(function) -> list[str]:
    """The parameters pybind11 writes in the first line of a function's docstring."""
    signature = function.__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(")")]
    names = [re.split(r"[:=]", part.strip())[0].strip() for part in re.split(r",(?![^\[]*\])", inside) if part.strip()]
    return [name for name in names if name != "self"]


def test_the_stub_names_every_public_name_of_the_extension():
    assert set(stub_members(STUB.body)) == public(dir(extension))


@pytest.mark.parametrize("name", sorted(public(dir(extension))))
def test_the_stub_gives_each_function_and_method_its_parameters(name):
    stub = stub_members(STUB.body)[name]
    value = getattr(extension, name)
    if isinstance(stub, ast.FunctionDef):
        assert stub_parameters(stub) == extension_parameters(value)
    elif isinstance(stub, ast.ClassDef) and not issubclass(value, BaseException):
        members = stub_members(stub.body)
        assert set(members) - {"__init__"} == public(vars(value)) - {"__version__"}
        for member, node in members.items():
            if isinstance(node, ast.FunctionDef) and not any(
                isinstance(decorator, ast.Name) and decorator.id == "property" for decorator in node.decorator_list
            ):
                assert stub_parameters(node) == extension_parameters(getattr(value, member)), member


def test_the_package_re_exports_the_extension():
    assert set(huffcrypt.__all__) == public(dir(extension))
    for name in huffcrypt.__all__:
        assert getattr(huffcrypt, name) is getattr(extension, name)


@pytest.mark.parametrize("name", sorted(public(dir(extension)) - {"__version__", "MAX_THREADS"}))
def test_every_public_name_is_documented(name):
    value = getattr(extension, name)
    assert value.__doc__ and len(value.__doc__.strip()) > 20
    if isinstance(value, type) and not issubclass(value, BaseException):
        for member in public(vars(value)):
            assert getattr(value, member).__doc__, f"{name}.{member}"


def test_the_package_is_typed():
    assert (PACKAGE / "py.typed").exists()
    assert huffcrypt.__version__ == "1.0.0" and huffcrypt.MAX_THREADS == 64


def test_cmake_install_puts_the_package_where_python_imports_it(tmp_path):
    build, cmake = os.environ.get("HUFFCRYPT_BUILD_DIR", ""), os.environ.get("HUFFCRYPT_CMAKE", "")
    need(bool(build) and bool(cmake), "HUFFCRYPT_BUILD_DIR and HUFFCRYPT_CMAKE name no build (ctest sets them)")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "python"], check=True,
                   capture_output=True)
    installed = sorted(prefix.glob("lib/python3*/*-packages/huffcrypt"))
    assert len(installed) == 1
    names = sorted(path.name for path in installed[0].iterdir())
    assert names == sorted(["__init__.py", "dask.py", "_huffcrypt.pyi", "py.typed",
                            Path(extension.__file__).name])
    imported = subprocess.run([sys.executable, "-c", "import huffcrypt; print(huffcrypt.__file__)"],
                              env={**os.environ, "PYTHONPATH": str(installed[0].parent)}, cwd=tmp_path,
                              capture_output=True, text=True, check=True)
    assert imported.stdout.strip() == str(installed[0] / "__init__.py")
