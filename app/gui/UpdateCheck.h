#pragma once
// The update check's request: one HTTP GET of the version file, run by Qt's
// network access (its transfers run off the window's thread), with a fixed user
// agent and an overall time limit. The completion runs on the thread of a
// context object, and never after Cancel, after the check object is gone or
// after the context object is gone.

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;
class QTimer;

namespace pellbox {

class TUpdateCheck {
public:
    // The completion's argument: the newest version the server named (see
    // VersionFromAnswer), or nothing when no usable answer came.
    using TDone = std::function<void(const std::optional<std::string>& version)>;

    explicit TUpdateCheck(QObject* context);
    ~TUpdateCheck();
    TUpdateCheck(const TUpdateCheck&) = delete;
    TUpdateCheck& operator=(const TUpdateCheck&) = delete;

    // Sends the request. False (and no completion) when the address is not a
    // valid http or https address or a check is already running.
    bool Start(const std::string& url, int timeoutMs, TDone done);
    // Stops a running check; its completion does not run.
    void Cancel();
    bool Running() const;

private:
    void Finish(const std::optional<std::string>& version);
    // Stops and frees the request; later: leave the freeing to the event loop.
    void Drop(bool later);

    QObject* const FContext;
    std::unique_ptr<QNetworkAccessManager> FNet;
    std::unique_ptr<QTimer> FDeadline;
    QPointer<QNetworkReply> FReply;
    TDone FDone;
};

}  // namespace pellbox
