#pragma once
// Helpers of the window tests: waiting on the event loop, a window with its own
// settings file and data module, reading the log pane, and a small HTTP server
// on loopback that plays the maker's version server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QProcess>
#include <QTcpServer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "app/SessionsTable.h"
#include "app/gui/UMain.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"

namespace pellbox::test {

// Runs the event loop until pred holds; false after timeoutMs (a hang, not a
// speed measure: the limit is generous).
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 30000);
// Runs the event loop for about ms milliseconds.
void Spin(int ms);

// One line of the log pane.
struct TPaneLine {
    std::string Text;
    QColor Color;
};
std::vector<TPaneLine> PaneLines(TMForm& form);
int PaneLineCount(TMForm& form);
std::string LastPaneLine(TMForm& form);

// How a rig's settings begin.
struct TRigSettings {
    // Store the rig's own password; false leaves the factory default password,
    // as on a first run.
    bool OwnPassword = true;
    // Runs before the settings object loads its file (to put a file in place).
    std::function<void(const std::filesystem::path& file)> BeforeLoad;
};

// A window over a settings file of its own in a fresh folder (user "anna",
// password "rig password", port 0 so the server takes any free port, the folder
// as root), with or without the server data module. Opened addresses are
// collected, not opened.
class TFormRig {
public:
    explicit TFormRig(TMFormOptions options = {}, bool withDataModule = true, const TRigSettings& start = {});
    ~TFormRig();

    TMForm& Form() { return *FForm; }
    TuSrvConf& Settings() { return *FSettings; }
    TSrvDM* DataModule() { return FDataModule.get(); }
    const TempDir& Dir() const { return FDir; }
    // The settings as a fresh object reads them from the file.
    std::unique_ptr<TuSrvConf> Reloaded() const;
    std::filesystem::path File() const { return FDir / "config.json"; }
    // Shows the window and waits until its start timer has fired.
    void ShowAndWaitForStartTimer();

    std::vector<std::string> Opened;

private:
    TempDir FDir;
    std::unique_ptr<TuSrvConf> FSettings;
    TConnCounter FCounter;
    std::unique_ptr<TMForm> FForm;
    std::unique_ptr<TSrvDM> FDataModule;
};

// Child widget of the form by its object name (the test fails when missing).
template <class T>
T* Child(TMForm& form, const char* name) {
    T* child = form.findChild<T*>(name);
    if (child == nullptr) ADD_FAILURE() << "no control " << name;
    return child;
}

// The version server: answers GET requests on loopback as told.
class TVersionServer {
public:
    enum class TMode { Answer, Silent };
    TVersionServer();
    ~TVersionServer();

    void Answer(int status, const QByteArray& body);
    void StaySilent();
    // Answers the requests held back by StaySilent now (when still connected).
    void AnswerHeld(int status, const QByteArray& body);
    std::string Url() const;

    int Requests() const { return FRequests; }
    const QByteArray& LastRequest() const { return FLastRequest; }

private:
    void Respond(class QTcpSocket* socket, int status, const QByteArray& body);

    QTcpServer FServer;
    TMode FMode = TMode::Answer;
    int FStatus = 200;
    QByteArray FBody;
    int FRequests = 0;
    QByteArray FLastRequest;
    std::vector<class QTcpSocket*> FHeld;
};

// The address of a loopback port nobody listens on.
std::string RefusingUrl();

// An SFTP client (paramiko, tests/gui/sessions_client.py under the system's
// /usr/bin/python3) driven one command at a time; each command waits for the
// client's one-line answer, so tests never wait on a clock.
class TSftpClientProcess {
public:
    TSftpClientProcess(int port, const std::string& user, const std::string& password);
    // Asks the client to end, and ends it when it does not.
    ~TSftpClientProcess();

    // Sends one command and returns the answer line (empty when the client
    // ended or gave none within timeoutMs: see Output).
    std::string Ask(const std::string& command, int timeoutMs = 60000);
    // "login" and the client's port from its "ready <port>" answer (0 on failure).
    int Login();
    // Everything the client wrote, for failure messages.
    std::string Output();

private:
    QProcess FProcess;
    std::string FErrors;
};

// The sessions page's table: the row of a client address and port ("127.0.0.1:50312"), or -1.
int SessionRow(TMForm& form, const std::string& client);
// The text of a cell of that row ("" without the row).
std::string SessionCell(TMForm& form, const std::string& client, int column);

}  // namespace pellbox::test
