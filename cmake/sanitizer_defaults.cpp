// Built into every program of the sanitizer build.
//
// AddressSanitizer's hook on the dynamic-TLS lookup takes a block that
// happens to start 16 bytes into a page for the header an old C library put
// before such blocks, and reads its place and length from the bytes in front
// of it. No current C library writes that header, so the leak check at exit
// then scans a made-up range and its tracer dies ("Tracer caught signal 11"),
// failing a program that had done its work. The leak check still finds those
// blocks without the hook: they are ordinary heap blocks reached from the
// thread's own data.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
