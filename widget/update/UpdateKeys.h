#pragma once

// The public keys (PEM, Ed25519) that the update channel trusts, compiled in
// from the file named at build time (VORMELPERLANE_UPDATE_KEYS); empty when
// the build was given none. Only the generated UpdateKeys.cpp holds them.
namespace UpdateKeys {

extern const char builtIn[];

} // namespace UpdateKeys
