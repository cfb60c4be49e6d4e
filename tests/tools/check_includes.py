#!/usr/bin/python3
"""Fails when an #include breaks the layering of the project.

Layers may include only the layers below them; only platform/ may include
operating-system, Boost, OpenSSL or GSSAPI headers, and other layers may use
only the public platform headers (platform/*.h, not platform/<module>/...).
"""
import pathlib
import re
import sys

# A layer's library is declared as tessaloom_library(tessaloom_<folder> DEPS ...)
# in <folder>/CMakeLists.txt; the tessaloom_* names among its DEPS are the
# layers it may include.
LIBRARY = re.compile(r"^\s*tessaloom_library\s*\(([^)]*)\)", re.MULTILINE)
KEYWORDS = {"DEPS", "EXCLUDE"}


def allowed_edges(root: pathlib.Path) -> dict[str, set[str]]:
    allowed = {}
    for cmake in sorted(root.glob("*/CMakeLists.txt")):
        text = re.sub(r"#.*", "", cmake.read_text(encoding="utf-8"))
        for call in LIBRARY.finditer(text):
            name, *arguments = call.group(1).split()
            layer = cmake.parent.name
            if name != f"tessaloom_{layer}":
                raise SystemExit(f"{cmake.relative_to(root)}: library {name} is not tessaloom_{layer}")
            deps, section = set(), None
            for argument in arguments:
                if argument in KEYWORDS:
                    section = argument
                elif section == "DEPS" and argument.startswith("tessaloom_"):
                    deps.add(argument.removeprefix("tessaloom_"))
            allowed[layer] = {layer} | deps
    if not allowed:
        raise SystemExit(f"no tessaloom_library() found under {root}")
    for layer, deps in allowed.items():
        for unknown in deps - set(allowed):
            raise SystemExit(f"{layer}/CMakeLists.txt: DEPS names tessaloom_{unknown}, which is no layer")
    return allowed


# System headers that belong to the platform stand-in alone.
PLATFORM_ONLY = re.compile(
    r"^(boost/|openssl/|gssapi|krb5|uuid/|sys/|netinet/|arpa/|unistd\.h|fcntl\.h|poll\.h|"
    r"pthread\.h|signal\.h|termios\.h|dirent\.h|dlfcn\.h|iconv\.h|langinfo\.h|netdb\.h|"
    r"linux/|errno\.h|time\.h)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main(root: pathlib.Path) -> int:
    allowed = allowed_edges(root)
    problems = []
    for layer in sorted(allowed):
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in {".h", ".hpp", ".cpp", ".ipp"}:
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, target = match.groups()
                where = f"{path.relative_to(root)}:{number}: {target}"
                top = target.split("/", 1)[0]
                if top in allowed and "/" in target:
                    if top not in allowed[layer]:
                        problems.append(f"{where}: {layer}/ may not include {top}/")
                    elif top == "platform" and layer != "platform" and target.count("/") > 1:
                        problems.append(f"{where}: private platform header")
                elif kind == "<" and layer != "platform" and PLATFORM_ONLY.match(target):
                    problems.append(f"{where}: only platform/ includes system headers")
    for problem in problems:
        print(problem)
    print(f"include graph: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
