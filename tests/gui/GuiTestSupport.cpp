#include "GuiTestSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

namespace pellbox::test {

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void Spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

std::vector<TPaneLine> PaneLines(TMForm& form) {
    std::vector<TPaneLine> lines;
    auto* pane = form.findChild<QPlainTextEdit*>("reRaw");
    if (pane == nullptr || pane->document()->isEmpty()) return lines;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
        QColor color;
        if (block.begin() != block.end()) color = block.begin().fragment().charFormat().foreground().color();
        lines.push_back({block.text().toStdString(), color});
    }
    return lines;
}

int PaneLineCount(TMForm& form) {
    auto* pane = form.findChild<QPlainTextEdit*>("reRaw");
    return pane == nullptr || pane->document()->isEmpty() ? 0 : pane->document()->blockCount();
}

std::string LastPaneLine(TMForm& form) {
    auto* pane = form.findChild<QPlainTextEdit*>("reRaw");
    return pane == nullptr ? std::string() : pane->document()->lastBlock().text().toStdString();
}

TFormRig::TFormRig(TMFormOptions options, bool withDataModule, const TRigSettings& start) {
    if (start.BeforeLoad) start.BeforeLoad(File());
    FSettings = std::make_unique<TuSrvConf>(File());
    FSettings->SetUsername("anna");
    if (start.OwnPassword) FSettings->SetPassword("rig password");
    FSettings->SetPort(0);
    FSettings->SetRoot(FDir.Path().string());
    FForm = std::make_unique<TMForm>(*FSettings, std::move(options));
    FForm->OnOpenUrl = [this](const std::string& url) { Opened.push_back(url); };
    if (withDataModule) {
        FDataModule = std::make_unique<TSrvDM>(*FSettings, FCounter, FForm.get());
        FForm->SetDataModule(FDataModule.get());
    }
}

TFormRig::~TFormRig() {
    // The program's shutdown order: Close, the data module, the window.
    FForm->CloseSteps();
    FForm->SetDataModule(nullptr);
    FDataModule.reset();
    FForm.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::unique_ptr<TuSrvConf> TFormRig::Reloaded() const { return std::make_unique<TuSrvConf>(File()); }

void TFormRig::ShowAndWaitForStartTimer() {
    FForm->show();
    auto* timer = FForm->findChild<QTimer*>("tmStart");
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(WaitUntil([timer] { return !timer->isActive(); }));
}

// ---- Version server ---------------------------------------------------------------------

TVersionServer::TVersionServer() {
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, &FServer, [this] {
        while (QTcpSocket* socket = FServer.nextPendingConnection()) {
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n")) return;
                ++FRequests;
                FLastRequest = *request;
                if (FMode == TMode::Silent)
                    FHeld.push_back(socket);
                else
                    Respond(socket, FStatus, FBody);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                std::erase(FHeld, socket);
                socket->deleteLater();
            });
        }
    });
}

TVersionServer::~TVersionServer() {
    for (QTcpSocket* socket : FHeld) socket->abort();
    FServer.close();
}

void TVersionServer::Answer(int status, const QByteArray& body) {
    FMode = TMode::Answer;
    FStatus = status;
    FBody = body;
}

void TVersionServer::StaySilent() { FMode = TMode::Silent; }

void TVersionServer::AnswerHeld(int status, const QByteArray& body) {
    const auto held = FHeld;
    FHeld.clear();
    for (QTcpSocket* socket : held)
        if (socket->state() == QAbstractSocket::ConnectedState) Respond(socket, status, body);
}

void TVersionServer::Respond(QTcpSocket* socket, int status, const QByteArray& body) {
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Other") + "\r\n";
    answer += "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
    socket->write(answer);
    socket->disconnectFromHost();
}

std::string TVersionServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(FServer.serverPort()) + "/PellboxVer.txt";
}

// ---- SFTP clients -------------------------------------------------------------------------

TSftpClientProcess::TSftpClientProcess(int port, const std::string& user, const std::string& password) {
    FProcess.setProcessChannelMode(QProcess::SeparateChannels);
    FProcess.start("/usr/bin/python3", {QString(PELLBOX_SOURCE_DIR) + "/tests/gui/sessions_client.py",
                                        QString::number(port), QString::fromStdString(user),
                                        QString::fromStdString(password)});
}

TSftpClientProcess::~TSftpClientProcess() {
    if (FProcess.state() == QProcess::NotRunning) return;
    Ask("quit", 10000);
    if (!FProcess.waitForFinished(10000)) {
        FProcess.kill();
        FProcess.waitForFinished(10000);
    }
}

std::string TSftpClientProcess::Ask(const std::string& command, int timeoutMs) {
    if (FProcess.state() == QProcess::NotRunning && !FProcess.waitForStarted(10000)) return std::string();
    FProcess.write(QByteArray::fromStdString(command + "\n"));
    WaitUntil([this] { return FProcess.canReadLine() || FProcess.state() == QProcess::NotRunning; }, timeoutMs);
    if (!FProcess.canReadLine()) return std::string();
    return FProcess.readLine().trimmed().toStdString();
}

int TSftpClientProcess::Login() {
    const std::string ready = Ask("login");
    if (ready.rfind("ready ", 0) != 0) return 0;
    return std::stoi(ready.substr(6));
}

std::string TSftpClientProcess::Output() {
    FErrors += FProcess.readAllStandardError().toStdString();
    return "stdout: " + FProcess.readAllStandardOutput().toStdString() + "\nstderr: " + FErrors +
           "\nstate: " + std::to_string(int(FProcess.state())) + " " + FProcess.errorString().toStdString();
}

int SessionRow(TMForm& form, const std::string& client) {
    auto* table = form.findChild<QTableWidget*>("tblSessions");
    if (table == nullptr) return -1;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* item = table->item(r, TSessionsTable::colClient);
        if (item != nullptr && item->text().toStdString() == client) return r;
    }
    return -1;
}

std::string SessionCell(TMForm& form, const std::string& client, int column) {
    const int row = SessionRow(form, client);
    auto* table = form.findChild<QTableWidget*>("tblSessions");
    if (row < 0 || table == nullptr || table->item(row, column) == nullptr) return std::string();
    return table->item(row, column)->text().toStdString();
}

std::string RefusingUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/PellboxVer.txt";
}

}  // namespace pellbox::test
