#pragma once

// One-shot SHA-256 and SHA-512 of a byte array.

#include <cstdint>

#include <QByteArrayView>

#include <botan/secmem.h>

namespace kdbx {

Botan::secure_vector<uint8_t> sha256(QByteArrayView data);
Botan::secure_vector<uint8_t> sha512(QByteArrayView data);

}  // namespace kdbx
