// OpenSSH private keys kept in an entry's notes: the whole block from
// "-----BEGIN OPENSSH PRIVATE KEY-----" to "-----END OPENSSH PRIVATE KEY-----".
//
// The public half of such a key stands unencrypted in the block (even when
// the private half is under a passphrase), so its type and fingerprint can
// be shown without the passphrase, and without ever showing the block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "memory/secret.h"

inline constexpr std::string_view openssh_key_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view openssh_key_end = "-----END OPENSSH PRIVATE KEY-----";

// Where the first key block of `text` at or after `from` starts, and its
// length up to the end of the END marker. Nothing without a BEGIN marker;
// a BEGIN marker with no END after it runs to the end of `text`.
struct text_span {
    std::size_t start;
    std::size_t size;
};
std::optional<text_span> find_openssh_key(std::string_view text, std::size_t from = 0);

struct openssh_public_key {
    std::string type;         // as ssh-keygen -l names it: ED25519, RSA, ECDSA...
    std::string algorithm;    // the key's own name: ssh-ed25519, ssh-rsa...
    std::string blob_base64;  // the public key blob, as in an authorized_keys line
    std::string fingerprint;  // SHA256:base64 without padding
    bool encrypted = false;   // the private half is under a passphrase
    // "ALGORITHM BLOB", the line ssh-add -L prints (without its comment).
    std::string line() const { return algorithm + " " + blob_base64; }
};

// Reads the public half of the key block `block` (from find_openssh_key).
// Nothing when it is no well-formed openssh-key-v1 key holding one key.
std::optional<openssh_public_key> read_openssh_key(std::string_view block);

// Appends `text` to `out` with every key block replaced by
// "[OpenSSH private key, TYPE, SHA256:...]" ("[OpenSSH private key]" when
// it cannot be read). False, appending nothing, when `text` holds none.
bool mask_openssh_keys(std::string_view text, secret_string &out);
