"""What the sanitizer builds print when they find something, for tests that
check a server's whole output once it has stopped."""
import re

REPORT = re.compile(r"ERROR: (?:Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|runtime error: ")


def assert_no_sanitizer_report(output: str) -> None:
    match = REPORT.search(output)
    assert match is None, "sanitizer report in the server's output:\n" + output[max(0, match.start() - 200):][:4000]
