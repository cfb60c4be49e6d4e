#!/usr/bin/python3
"""Fails when an #include breaks the layering of the project.

Layers may include only the layers below them; only platform/ may include
operating-system, Boost, OpenSSL or GSSAPI headers, and other layers may use
only the public platform headers (platform/*.h, not platform/<module>/...).
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "threadpool": {"threadpool", "platform"},
    "protocol": {"protocol", "platform"},
    "server": {"server", "threadpool", "platform"},
    "auth": {"auth", "server", "protocol", "threadpool", "platform"},
    "pages": {"pages", "server", "protocol", "threadpool", "platform"},
    "app": {"app", "auth", "pages", "server", "protocol", "threadpool", "platform"},
}
LAYERS = set(ALLOWED)
# System headers that belong to the platform stand-in alone.
PLATFORM_ONLY = re.compile(
    r"^(boost/|openssl/|gssapi|krb5|uuid/|sys/|netinet/|arpa/|unistd\.h|fcntl\.h|poll\.h|"
    r"pthread\.h|signal\.h|termios\.h|dirent\.h|dlfcn\.h|iconv\.h|langinfo\.h|netdb\.h|"
    r"linux/|errno\.h|time\.h)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main(root: pathlib.Path) -> int:
    problems = []
    for layer in LAYERS:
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
                if top in LAYERS and "/" in target:
                    if top not in ALLOWED[layer]:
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
