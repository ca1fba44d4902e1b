// Linked into the test programs that create settings objects and check
// logins: each one hashes a password, and at the program's iteration count
// (a deliberate fraction of a second, several seconds under the sanitizers)
// those hashes would be most of the suite's time. Stored hashes carry their
// own count, so every check works the same with fewer rounds.

#include "config/PasswordHash.h"

namespace {

const bool gCheapHashes = [] {
    pellbox::SetPasswordHashIterations(1000);
    return true;
}();

}  // namespace
