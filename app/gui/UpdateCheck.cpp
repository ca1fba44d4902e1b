#include "app/gui/UpdateCheck.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "app/UsefulFuncs.h"

namespace pellbox {

TUpdateCheck::TUpdateCheck(QObject* context) : FContext(context) {}

TUpdateCheck::~TUpdateCheck() { Cancel(); }

bool TUpdateCheck::Running() const { return FReply != nullptr; }

bool TUpdateCheck::Start(const std::string& url, int timeoutMs, TDone done) {
    if (Running()) return false;
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || (address.scheme() != "http" && address.scheme() != "https") ||
        address.host().isEmpty())
        return false;

    FNet = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUpdateUserAgent));
    // The answer of the address asked counts, not one it sends us on to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(timeoutMs);
    FDone = std::move(done);
    FReply = FNet->get(request);

    // A version text is short: a longer answer is not worth reading on.
    QObject::connect(FReply.data(), &QNetworkReply::readyRead, FContext, [this] {
        if (FReply && FReply->bytesAvailable() > static_cast<qint64>(kUpdateBodyLimit)) Finish(std::nullopt);
    });
    QObject::connect(FReply.data(), &QNetworkReply::finished, FContext, [this] {
        if (!FReply) return;
        const int status = FReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = FReply->read(static_cast<qint64>(kUpdateBodyLimit) + 1);
        Finish(VersionFromAnswer(status, body.toStdString()));
    });
    // The transfer time-out above restarts with every byte; this one does not.
    FDeadline = std::make_unique<QTimer>();
    FDeadline->setSingleShot(true);
    QObject::connect(FDeadline.get(), &QTimer::timeout, FContext, [this] { Finish(std::nullopt); });
    FDeadline->start(timeoutMs);
    return true;
}

void TUpdateCheck::Finish(const std::optional<std::string>& version) {
    TDone done = std::move(FDone);
    // Called from the reply's or the timer's own signal: they go once it returned.
    Drop(true);
    if (done) done(version);
}

void TUpdateCheck::Cancel() {
    FDone = nullptr;
    Drop(false);
}

void TUpdateCheck::Drop(bool later) {
    if (FReply) {
        QNetworkReply* reply = FReply.data();
        FReply = nullptr;
        reply->disconnect();
        reply->abort();
    }
    if (FDeadline) {
        FDeadline->stop();
        FDeadline->disconnect();
        if (later)
            FDeadline.release()->deleteLater();
        else
            FDeadline.reset();
    }
    // The manager owns the reply and takes it along.
    if (FNet) {
        if (later)
            FNet.release()->deleteLater();
        else
            FNet.reset();
    }
}

}  // namespace pellbox
