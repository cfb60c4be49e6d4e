"""A second configure changes nothing: every object's command stays as the
first configure wrote it, so the second `./scripts/run` (and test run) of a
fresh clone compiles nothing. Configures scratch build folders only, and builds
one small object, so it stays fast."""
import json
import subprocess

import pytest

from conftest import SOURCE_DIR

# A small object of the platform library, whose flags once moved between configures.
OBJECT = "platform/CMakeFiles/tessaloom_platform.dir/core/Handle.cpp.o"


def configure(build, options):
    subprocess.run(["cmake", *options, "-S", str(SOURCE_DIR), "-B", str(build)], check=True, capture_output=True,
                   timeout=300)
    return {entry["file"]: entry["command"] for entry in json.loads((build / "compile_commands.json").read_text())}


@pytest.mark.parametrize("options", [
    ["--preset", "release", "-DTESSALOOM_TESTS=OFF"],  # as ./scripts/run configures
    ["--preset", "debug"],  # as ./scripts/test configures
], ids=["run", "test"])
def test_a_second_configure_leaves_nothing_to_build(tmp_path, options):
    build = tmp_path / "build"
    first = configure(build, options)
    assert str(SOURCE_DIR / "platform" / "core" / "Handle.cpp") in first
    subprocess.run(["ninja", "-C", str(build), OBJECT], check=True, capture_output=True, timeout=300)
    second = configure(build, options)
    changed = sorted(source for source in first if first[source] != second.get(source))
    assert not changed, f"{len(changed)} commands changed, e.g. {changed[0]}:\n{first[changed[0]]}\n{second.get(changed[0])}"
    # A real build, not a dry run: the check of the source globs runs at every
    # build, and a dry run counts it as work to do.
    result = subprocess.run(["ninja", "-C", str(build), "-d", "explain", OBJECT], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Building" not in result.stdout and "Re-running CMake" not in result.stdout, result.stdout + result.stderr
