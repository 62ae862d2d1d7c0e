// The library exports a main for hosts that look for one; it does nothing. It lives apart from
// the entry points so that test programs linking those can have a main of their own.
extern "C" __attribute__((visibility("default"))) int main(int, char **) {
    return 0;
}
