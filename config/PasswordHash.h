#pragma once
// Salted one-way password hashes in the text form
//   $pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
// (standard base64 without padding), so a check needs nothing but the text.

#include <string>
#include <string_view>

namespace pellbox {

// Iterations for new hashes: one check costs well under a tenth of a second.
#ifdef PELLBOX_FUZZ_CHEAP_PASSWORD_HASH
// Fuzz builds only (set by fuzz/CMakeLists.txt when PELLBOX_FUZZ is on): settings
// texts with a plain password are fuzzed too, at a few microseconds per hash.
constexpr unsigned kPasswordHashIterations = 2;
#else
constexpr unsigned kPasswordHashIterations = 300000;
#endif

// Iterations used for new hashes: kPasswordHashIterations unless changed.
// The program never changes it; test programs that store passwords by the
// thousand lower it, since a hash keeps its own count and checks it the same.
unsigned PasswordHashIterations();
void SetPasswordHashIterations(unsigned iterations);

// A fresh random 16-byte salt each call. Throws EPellboxError when the
// random generator or the hash fails.
std::string MakePasswordHash(std::string_view password);
std::string MakePasswordHash(std::string_view password, unsigned iterations);

// True when password hashes to storedHash with its own parameters. Malformed
// text, unknown algorithms and absurd iteration counts answer false. The final
// comparison takes the same time whatever the bytes.
bool VerifyPasswordHash(std::string_view password, const std::string& storedHash);

// The work of VerifyPasswordHash(password, storedHash) with nothing to match:
// the password is hashed with storedHash's parameters, salt length and digest
// length against a fixed dummy salt and digest, and compared in the same way.
// Always false. For a user name that is not the configured one, so that its
// refusal costs what a wrong password costs. A storedHash that
// VerifyPasswordHash would refuse unhashed costs as little here.
bool VerifyDummyPasswordHash(std::string_view password, const std::string& storedHash);

}  // namespace pellbox
