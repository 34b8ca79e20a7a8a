#pragma once
// libgit2 must be initialised once per process before any call; this guard does it
// on first use and shuts the library down at exit.
#include <string>

namespace git_logic::repository {

void ensure_libgit2();

// libgit2 (built with mbedTLS and libssh2, as Debian builds it) parses the system's whole CA bundle
// and starts libssh2 (and with it OpenSSL) while it initialises: milliseconds that every short
// command paid, though only a transfer needs them. ensure_libgit2 lets libgit2 start without
// them; a transfer calls this first, and both are done then, once per process. Until then an
// https connection fails its certificate check (it is never trusted without the bundle).
void ensure_transfer_runtime();

// The CA bundle libgit2 asked for at start ("" when it asked for none, e.g. another TLS backend).
std::string deferred_tls_certificate_file();

}  // namespace git_logic::repository
