#pragma once

// What the library exports when it is built as a shared object: the public interface
// alone. Everything else is compiled with hidden visibility, so a game linking the shared
// library cannot come to depend on the client's internals.
#if defined(_WIN32)
#define TRAKELLE_API
#else
#define TRAKELLE_API __attribute__((visibility("default")))
#endif
