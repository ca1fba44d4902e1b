#pragma once
// Reading a new login password in the console program.

#include <string>

#include "config/SecretText.h"

namespace pellbox {

// With a terminal on stdin: asks twice on stderr with echo off and answers false
// (with a message) when the two differ, the input is empty, or Ctrl+C/SIGTERM
// interrupts. Otherwise reads one line from stdin (the line break removed).
// Every copy of what was typed is wiped, but the answer in password.
bool ReadNewPassword(TSecretText& password, std::string& error);

}  // namespace pellbox
