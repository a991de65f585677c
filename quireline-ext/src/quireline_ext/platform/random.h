// Randomness from the operating system's cryptographic generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quireline {

// Fills `out` from the system generator. The generator does not fail on a running system;
// if it ever did, the process ends rather than hand out predictable identifiers.
void random_bytes(std::span<std::uint8_t> out);

// `n` random bytes written as 2n lowercase hexadecimal digits (tokens, handles, ids).
std::string random_hex(std::size_t n);

// `n` characters drawn uniformly from [A-Za-z0-9] (temporary file names).
std::string random_alphanumeric(std::size_t n);

}  // namespace quireline
