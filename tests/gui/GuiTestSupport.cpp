#include "GuiTestSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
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

std::string RefusingUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/PellboxVer.txt";
}

}  // namespace pellbox::test
