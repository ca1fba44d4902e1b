#include "app/StartRules.h"

#include "app/UsefulFuncs.h"
#include "config/ConfObj.h"

namespace pellbox {

TSecretText PasswordForPanel(TuSrvConf& settings) {
    TSecretText shown;
    if (settings.HasPlainPassword()) {
        TSecretText plain = settings.Password();
        if (!TuSrvConf::IsFactoryPassword(plain.View())) shown = std::move(plain);
        settings.ForgetPlainPassword();
    }
    return shown;
}

void SetNewPassword(TuSrvConf& settings, TSecretText& password) {
    if (password.Empty()) return;
    settings.SetPassword(password.View());
    settings.ForgetPlainPassword();
    password.Clear();
}

void CopyPanelIntoSettings(TuSrvConf& settings, TPanelValues& panel) {
    settings.SetUsername(panel.Username);
    SetNewPassword(settings, panel.Password);
    settings.SetPort(PortFromText(panel.PortText));
    settings.SetRoot(panel.Root);
    if (panel.AuthorizedKeys) settings.SetAuthorizedKeys(*panel.AuthorizedKeys);
}

TStartCheck CheckStart(const TuSrvConf& settings, std::string_view newPassword) {
    const bool factory = newPassword.empty() ? settings.PasswordIsFactoryDefault()
                                             : TuSrvConf::IsFactoryPassword(newPassword);
    return factory ? TStartCheck::scFactoryPassword : TStartCheck::scReady;
}

}  // namespace pellbox
