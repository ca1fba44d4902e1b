#pragma once
// The rules of Start and of the settings panel that do not depend on a window
// toolkit, shared by every front end: the window (Qt on Linux, Win32 on
// Windows) and the console program. The views only read their controls into a
// TPanelValues, draw what these rules answer and forward input.

#include <optional>
#include <string>
#include <string_view>

#include "config/SecretText.h"

namespace pellbox {

class TuSrvConf;

// The settings panel's values, as the controls hold them.
struct TPanelValues {
    std::string Username;
    TSecretText Password;  // empty: the stored password stays
    std::string PortText;
    std::string Root;
    // The authorized public keys, one OpenSSH authorized_keys line each;
    // nullopt in a front end without that field (the stored keys stay).
    std::optional<std::string> AuthorizedKeys;
};

// What the password field shows when the window opens: the plain password when
// the settings know it, except the factory default, which is never offered
// (it must be replaced before the server starts). The settings' plain copy is
// wiped: from now on only the field holds it.
TSecretText PasswordForPanel(TuSrvConf& settings);

// Stores a new password, when one is given: its hash goes into the settings,
// then the given copy and the settings' plain copy are wiped.
void SetNewPassword(TuSrvConf& settings, TSecretText& password);

// Copies the panel into the settings: user name; the password when one was
// typed (hashed, then the panel's copy and the settings' plain copy are wiped);
// the port, 22 when its text is not an integer; the root folder; the
// authorized keys when the panel has them.
void CopyPanelIntoSettings(TuSrvConf& settings, TPanelValues& panel);

enum class TStartCheck {
    scReady,            // the server may start
    scFactoryPassword,  // the password would be the factory default: refused
};

// Whether Start may run the server. Never with the factory default password,
// which anyone with the build files can read: neither the stored one (a first
// run, or a settings file that could not be read, whose factory values stay in
// use) nor one about to be set. newPassword: the password Start is about to
// set; empty keeps the stored one.
TStartCheck CheckStart(const TuSrvConf& settings, std::string_view newPassword);

// The one line the window logs when Start is refused for the factory password.
inline constexpr const char* kPasswordMustBeSetLine =
    "# A password must be set before the server starts: enter one in Settings under Password and press Start";

}  // namespace pellbox
