#include <cstdio>

// The server core is not built yet: say so instead of pretending to serve.
int main() {
    std::fputs("testTessaloom: the server core is not built yet; nothing is served.\n", stderr);
    return 1;
}
