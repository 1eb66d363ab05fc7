#pragma once

namespace trakelle {

// Readies the process's crypto and TLS library, once. The client's threads (the HTTP
// session's, the dispatch pool's) may still be in a TLS handshake or a digest while the
// process exits; the library's own exit-time clean-up would free its locks under them, so
// it is readied without one: what it holds is the process's until the process ends.
// Called before the first use of the library by this code (transfers, digests, the
// facade); a host that readied the library itself keeps its own choice.
void ensureCryptoLibrary();

}  // namespace trakelle
