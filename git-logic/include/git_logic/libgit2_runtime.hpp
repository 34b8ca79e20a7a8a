#pragma once
// libgit2 must be initialised once per process before any call; this guard does it
// on first use and shuts the library down at exit.
#include <string>

namespace git_logic {

void ensure_libgit2();

// libgit2 (built with mbedTLS, as Debian builds it) parses the system's whole CA bundle while it
// initialises: several milliseconds that every short command paid, though only a transfer over
// https needs the certificates. ensure_libgit2 lets libgit2 start without them; a transfer calls
// this first, and the bundle libgit2 asked for is loaded then, once per process. Until then an
// https connection fails its certificate check (it is never trusted without the bundle).
void ensure_tls_certificates();

// The CA bundle libgit2 asked for at start ("" when it asked for none, e.g. another TLS backend).
std::string deferred_tls_certificate_file();

}  // namespace git_logic
