#pragma once
// The payload's signatures (SHA-256, RSA or ECDSA): what they are, and whether a public
// key made them. The payload signature covers every byte before the signature block; the
// metadata signature covers the header and the manifest.
#include <string>

#include "formats/payload/payload.h"

namespace brelvane::payload {

// "signature: none" or "signature: RSA 2048-bit (1 signature)".
std::string describeSignatures(const Payload& payload);

// Refuses (FormatError naming the payload) a payload, or its metadata, that no signature
// made by the key in the PEM file KEY_PATH covers.
void verifySignatures(const Payload& payload, const std::string& keyPath);

}  // namespace brelvane::payload
