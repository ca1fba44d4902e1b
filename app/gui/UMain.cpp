#include "app/gui/UMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ConnectInfo.h"
#include "app/FixedPitchFont.h"
#include "app/MakerLinks.h"
#include "app/gui/GuiText.h"
#include "app/gui/Icons.h"
#include "app/gui/SessionsPage.h"
#include "app/gui/UpdateCheck.h"
#include "config/ConfObj.h"
#include "controller/USrvDM.h"
#include "crypto/CryptoCommon.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

namespace {

// Where the window placement is kept (per user): organisation, application
// and the group named after the window.
constexpr const char* kPlacementOrganization = "Quorvex.me";
constexpr const char* kPlacementApplication = "Pellbox";
constexpr const char* kPlacementGroup = "MForm";

constexpr int kSlideIntervalMs = 10;
constexpr int kNavIconSize = 24;

// A widget that reports its resizes (the window's client area).
class TBody : public QWidget {
public:
    using QWidget::QWidget;
    std::function<void()> OnResize;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (OnResize) OnResize();
    }
};

// A label that reacts to a click of the left mouse button.
class TClickLabel : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick)
            OnClick();
        QLabel::mouseReleaseEvent(event);
    }
};

QColor LogColor(uint32_t color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

// The log pane's font: a family that is installed and really fixed-pitch, so
// columns line up whatever the system's generic monospace name leads to.
QFont LogPaneFont() {
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto isFixedPitch = [](const std::string& family) {
        const QString name = Text(family);
        return QFontDatabase::hasFamily(name) && QFontDatabase::isFixedPitch(name) &&
               QFontInfo(QFont(name)).fixedPitch();
    };
    std::vector<std::string> installed;
    for (const QString& family : QFontDatabase::families()) installed.push_back(Utf8(family));
    const std::string family = ChooseFixedPitchFamily(isFixedPitch, Utf8(system.family()), installed);
    QFont font = family.empty() ? system : QFont(Text(family));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSize(9);
    return font;
}

// Takes the text of a password field and empties the field. Once the field has
// let go of its text, the copy taken here is the only one left of that buffer
// and is overwritten in place, like the UTF-8 copy made from it.
TSecretText TakeSecretField(QLineEdit* field) {
    QString typed = field->text();
    {
        const QSignalBlocker quiet(field);
        field->setText(QString());
    }
    QByteArray utf8 = typed.toUtf8();
    TSecretText secret(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    SecureZero(utf8.data(), static_cast<size_t>(utf8.size()));
    if (!typed.isEmpty()) typed.fill(QChar(u'\0'));
    return secret;
}

// A read-only text of a few lines that can be selected and copied whole (a
// label cannot wrap a fingerprint, which has no spaces): no frame, the
// panel's background, wrapped at word ends or, without those, anywhere.
QPlainTextEdit* CopyableText(QWidget* parent, const char* name, int lines, const QFont& font) {
    auto* text = new QPlainTextEdit(parent);
    text->setObjectName(name);
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    text->setFont(font);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setContextMenuPolicy(Qt::DefaultContextMenu);
    text->viewport()->setAutoFillBackground(false);
    text->document()->setDocumentMargin(1);
    const QFontMetrics metrics(font);
    text->setFixedHeight(metrics.lineSpacing() * lines + 4);
    return text;
}

const char* kNavStyle = R"(
#pnlNav { background: #2d2d30; }
#pnlNav QPushButton {
    color: white; background: transparent; border: none;
    text-align: left; padding-left: 13px; font-size: 10pt;
}
#pnlNav QPushButton:hover { background: #3e3e42; }
#pnlNav QPushButton:pressed, #pnlNav QPushButton:checked { background: #1b1b1c; }
#pnlNav QPushButton:disabled { color: #d0d0d0; }
#pnlNav QPushButton#btnNav { font-size: 13pt; font-weight: bold; }
#pnlNav QPushButton#btnExit:hover { background: #c42b1c; }
)";

const char* kSettingsStyle = R"(
#pnlSettings { background: #f4f4f4; border-left: 1px solid #b8b8b8; }
#pnlSettings QScrollArea, #pnlSettingsContent { background: transparent; border: none; }
#pnlSettings QGroupBox { font-weight: bold; }
#pnlSettings QGroupBox QLabel, #pnlSettings QGroupBox QLineEdit, #pnlSettings QGroupBox QSpinBox { font-weight: normal; }
#pnlSettings QGroupBox QPlainTextEdit { font-weight: normal; background: transparent; }
#pnlSettings QGroupBox QPlainTextEdit#edKeys { background: white; }
#pnlSettings QLineEdit[missing="true"] { border: 2px solid #ff5733; background: #fff1ec; }
)";

}  // namespace

TMForm::TMForm(TuSrvConf& settings, TMFormOptions options, QWidget* parent)
    : QMainWindow(parent),
      FSettings(settings),
      FOptions(std::move(options)),
      FCore(settings, *this, FOptions.FileVersion),
      FLog(kLogPaneLines, [this] { QMetaObject::invokeMethod(this, [this] { FlushLog(); }, Qt::QueuedConnection); }) {
    setObjectName("MForm");
    setWindowTitle("Quorvex.me Pellbox!");
    setWindowIcon(MakeIcon(TIconKind::Box, QColor(0x2d, 0x2d, 0x30)));
    setMinimumSize(kMinWidth, kMinHeight);

    auto* body = new TBody(this);
    body->OnResize = [this] { LayoutBody(); };
    FBody = body;
    setCentralWidget(FBody);

    reRaw = new QPlainTextEdit(FBody);
    reRaw->setObjectName("reRaw");
    reRaw->setReadOnly(true);
    reRaw->setFrameShape(QFrame::NoFrame);
    reRaw->setLineWrapMode(QPlainTextEdit::NoWrap);
    reRaw->setUndoRedoEnabled(false);
    reRaw->setMaximumBlockCount(static_cast<int>(kLogPaneLines));
    reRaw->setFont(LogPaneFont());
    QPalette palette = reRaw->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    reRaw->setPalette(palette);

    FSessionsPage = new TSessionsPage(FBody);
    FSessionsPage->hide();

    FNav = BuildNavBar(FBody);
    FSettingsPanel = BuildSettingsPanel(FBody);
    FSettingsPanel->hide();
    FSettingsPanel->raise();

    FStartTimer = new QTimer(this);
    FStartTimer->setObjectName("tmStart");
    FStartTimer->setSingleShot(true);
    FStartTimer->setInterval(kStartDelayMs);
    connect(FStartTimer, &QTimer::timeout, this, [this] { StartTimerFired(); });

    FSlideTimer = new QTimer(this);
    FSlideTimer->setObjectName("tmSlide");
    FSlideTimer->setInterval(kSlideIntervalMs);
    connect(FSlideTimer, &QTimer::timeout, this, [this] { SlideStep(); });

    FListenTimer = new QTimer(this);
    FListenTimer->setObjectName("tmListen");
    FListenTimer->setInterval(kStartDelayMs);
    connect(FListenTimer, &QTimer::timeout, this, [this] {
        // A port that cannot be listened on is never known: the log says so,
        // and the setting stays shown.
        if (FDataModule == nullptr || FDataModule->Srv().ListeningPort() > 0 || ++FListenChecks >= kListenChecks)
            FListenTimer->stop();
        UpdateConnectInfo();
    });

    OnOpenUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(Text(url))); };

    RestorePlacement();
}

TMForm::~TMForm() {
    // No line is queued any more; the data module is gone before the window.
    FLog.Release();
    FUpdate.reset();
}

void TMForm::SetDataModule(TSrvDM* dataModule) {
    // The page stops watching the old module's sessions before it may go.
    FSessionsPage->SetMonitor(dataModule != nullptr && !FClosed ? &dataModule->Sessions() : nullptr);
    FDataModule = dataModule;
    FControl = dataModule != nullptr ? std::make_unique<TSrvDMControl>(*dataModule) : nullptr;
    FCore.SetServer(FControl.get());
    if (FDataModule == nullptr) FListenTimer->stop();
    UpdateConnectInfo();
}

// ---- Controls ------------------------------------------------------------------

QWidget* TMForm::BuildNavBar(QWidget* parent) {
    auto* nav = new QWidget(parent);
    nav->setObjectName("pnlNav");
    nav->setAttribute(Qt::WA_StyledBackground);
    nav->setStyleSheet(kNavStyle);
    auto* column = new QVBoxLayout(nav);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto button = [&](const char* name, TIconKind icon, const QString& caption) {
        auto* b = new QPushButton(nav);
        b->setObjectName(name);
        b->setIcon(MakeIcon(icon, Qt::white));
        b->setIconSize(QSize(kNavIconSize, kNavIconSize));
        b->setFixedHeight(kNavCompact);
        b->setMinimumWidth(kNavCompact);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setFocusPolicy(Qt::TabFocus);
        b->setCursor(Qt::PointingHandCursor);
        SetCaption(b, caption);
        return b;
    };
    btnNav = button("btnNav", TIconKind::Box, "Pellbox!");
    btnStart = button("btnStart", TIconKind::Start, "Start");
    btnStart->setCheckable(true);
    btnSessions = button("btnSessions", TIconKind::Sessions, "Sessions");
    btnSessions->setCheckable(true);
    btnSettings = button("btnSettings", TIconKind::Settings, "Settings");
    btnExit = button("btnExit", TIconKind::Exit, "Exit");
    column->addWidget(btnNav);
    column->addWidget(btnStart);
    column->addWidget(btnSessions);
    column->addStretch(1);
    column->addWidget(btnSettings);
    column->addWidget(btnExit);

    connect(btnNav, &QPushButton::clicked, this, [this] { ToggleNav(); });
    // A click never unchecks Start: the button keeps its state until Start sets it.
    connect(btnStart, &QPushButton::clicked, this, [this] {
        btnStart->setChecked(Started());
        Start();
    });
    connect(btnSessions, &QPushButton::clicked, this, [this] { ToggleSessions(); });
    connect(btnSettings, &QPushButton::clicked, this, [this] { ToggleSettings(); });
    connect(btnExit, &QPushButton::clicked, this, [this] { close(); });
    return nav;
}

QWidget* TMForm::BuildSettingsPanel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName("pnlSettings");
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(kSettingsStyle);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(6, 8, 0, 4);
    column->setSpacing(6);

    column->addWidget(MakeHeading("Settings", "lbSettings", panel));

    auto* scroll = new QScrollArea(panel);
    scroll->setObjectName("sbSettings");
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setObjectName("pnlSettingsContent");
    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 4, 0);
    groups->setSpacing(8);
    groups->addWidget(BuildServerGroup());
    groups->addWidget(BuildCredentialsGroup());
    groups->addWidget(BuildAboutGroup());
    groups->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    return panel;
}

QGroupBox* TMForm::BuildServerGroup() {
    auto* group = new QGroupBox("Server Settings");
    group->setObjectName("gbServer");
    auto* column = new QVBoxLayout(group);
    column->setSpacing(3);

    column->addWidget(new QLabel("Root path:", group));
    auto* row = new QHBoxLayout;
    row->setSpacing(3);
    edRoot = new QLineEdit("C:\\", group);
    edRoot->setObjectName("edRoot");
    btnBrowse = new QToolButton(group);
    btnBrowse->setObjectName("btnBrowse");
    btnBrowse->setText("...");
    btnBrowse->setToolTip("Choose the root folder");
    btnBrowse->setIcon(MakeIcon(TIconKind::Folder, QColor(0x40, 0x40, 0x40)));
    btnBrowse->setToolButtonStyle(Qt::ToolButtonIconOnly);
    row->addWidget(edRoot, 1);
    row->addWidget(btnBrowse);
    column->addLayout(row);

    column->addWidget(new QLabel("Port:", group));
    edPort = new QSpinBox(group);
    edPort->setObjectName("edPort");
    edPort->setRange(0, 65535);
    edPort->setSingleStep(1);
    edPort->setValue(22);
    column->addWidget(edPort);

    connect(btnBrowse, &QToolButton::clicked, this, [this] { BrowseRoot(); });
    connect(edRoot, &QLineEdit::textChanged, this, [this] { ShouldWarn(); });
    connect(edPort, &QSpinBox::textChanged, this, [this] { ShouldWarn(); });
    return group;
}

QGroupBox* TMForm::BuildCredentialsGroup() {
    auto* group = new QGroupBox("Credentials");
    group->setObjectName("gbCredentials");
    auto* column = new QVBoxLayout(group);
    column->setSpacing(3);

    column->addWidget(new QLabel("Username:", group));
    edUser = new QLineEdit("user", group);
    edUser->setObjectName("edUser");
    column->addWidget(edUser);

    column->addWidget(new QLabel("Password:", group));
    auto* row = new QHBoxLayout;
    row->setSpacing(3);
    edPass = new QLineEdit(group);
    edPass->setObjectName("edPass");
    edPass->setEchoMode(QLineEdit::Password);
    btnShowPass = new QToolButton(group);
    btnShowPass->setObjectName("btnShowPass");
    btnShowPass->setToolTip("Hold to show the password");
    btnShowPass->setIcon(MakeIcon(TIconKind::Eye, QColor(0x40, 0x40, 0x40)));
    row->addWidget(edPass, 1);
    row->addWidget(btnShowPass);
    column->addLayout(row);

    // Public keys that may log in besides the password, pasted one per line
    // as OpenSSH's authorized_keys has them.
    auto* keysLabel = new QLabel("Authorized keys (one per line):", group);
    keysLabel->setWordWrap(true);
    column->addWidget(keysLabel);
    edKeys = new QPlainTextEdit(group);
    edKeys->setObjectName("edKeys");
    edKeys->setLineWrapMode(QPlainTextEdit::NoWrap);
    edKeys->setTabChangesFocus(true);
    edKeys->setPlaceholderText("ssh-ed25519 AAAA... name@host");
    edKeys->setToolTip("Lines as in ~/.ssh/authorized_keys: ssh-ed25519, ecdsa-sha2-nistp256/384/521 or ssh-rsa "
                       "keys, without options. With keys here, clients may log in with them or the password.");
    QFont keysFont = reRaw->font();
    keysFont.setPointSize(8);
    edKeys->setFont(keysFont);
    edKeys->setFixedHeight(QFontMetrics(keysFont).lineSpacing() * 4 + 10);
    keysLabel->setBuddy(edKeys);
    column->addWidget(edKeys);

    connect(btnShowPass, &QToolButton::pressed, this, [this] { edPass->setEchoMode(QLineEdit::Normal); });
    connect(btnShowPass, &QToolButton::released, this, [this] { edPass->setEchoMode(QLineEdit::Password); });
    connect(edUser, &QLineEdit::textChanged, this, [this] { ShouldWarn(); });
    connect(edKeys, &QPlainTextEdit::textChanged, this, [this] { ShouldWarn(); });
    connect(edPass, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) MarkPasswordMissing(false);
        ShouldWarn();
    });
    return group;
}

QGroupBox* TMForm::BuildAboutGroup() {
    gbAbout = new QGroupBox("About");
    gbAbout->setObjectName("gbAbout");
    gbAbout->setFixedHeight(kAboutHeight);
    auto* column = new QVBoxLayout(gbAbout);
    column->setContentsMargins(6, 6, 4, 6);
    column->setSpacing(4);

    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(new QLabel("Version:", gbAbout));
    auto* version = new TClickLabel("0.0.0.0", gbAbout);
    version->setObjectName("lbVer");
    version->setCursor(Qt::PointingHandCursor);
    version->setToolTip("Open the product page");
    version->OnClick = [this] { OpenUrl(FCore.VersionLink()); };
    lbVer = version;
    versionRow->addWidget(lbVer, 1);
    column->addLayout(versionRow);

    auto* attribution = new QLabel(maker::kAttribution, gbAbout);
    attribution->setObjectName("lbMaker");
    attribution->setWordWrap(true);
    column->addWidget(attribution);

    auto* images = new QHBoxLayout;
    images->setSpacing(6);
    struct Image {
        TIconKind Icon;
        QColor Color;
        const char* Address;
        QString Tip;
    };
    const Image list[4] = {
        {TIconKind::Home, QColor(0x1e, 0x6f, 0xb8), maker::kHomePage, "Quorvex.me home page"},
        {TIconKind::Code, QColor(0x24, 0x29, 0x2e), maker::kSocialPages[0].Address,
         QString("Quorvex.me on ") + maker::kSocialPages[0].Network},
        {TIconKind::Chat, QColor(0x56, 0x3a, 0xcc), maker::kSocialPages[1].Address,
         QString("Quorvex.me on ") + maker::kSocialPages[1].Network},
        {TIconKind::People, QColor(0x0a, 0x66, 0xc2), maker::kSocialPages[2].Address,
         QString("Quorvex.me on ") + maker::kSocialPages[2].Network},
    };
    for (int i = 0; i < 4; ++i) {
        auto* image = new QToolButton(gbAbout);
        image->setObjectName(QString("imgLink%1").arg(i + 1));
        image->setIcon(MakeIcon(list[i].Icon, list[i].Color));
        image->setIconSize(QSize(22, 22));
        image->setAutoRaise(true);
        image->setCursor(Qt::PointingHandCursor);
        image->setToolTip(list[i].Tip);
        const std::string address = list[i].Address;
        connect(image, &QToolButton::clicked, this, [this, address] { OpenUrl(address); });
        images->addWidget(image);
    }
    images->addStretch(1);
    column->addLayout(images);

    BuildConnectInfo(column);

    QPalette red = gbAbout->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    QFont small = gbAbout->font();
    small.setBold(false);
    small.setPointSizeF(small.pointSizeF() - 1);
    lbWarn1 = new QLabel("Close and restart Pellbox! to apply the", gbAbout);
    lbWarn1->setObjectName("lbWarn1");
    lbWarn2 = new QLabel("new settings...", gbAbout);
    lbWarn2->setObjectName("lbWarn2");
    for (QLabel* warning : {lbWarn1, lbWarn2}) {
        warning->setPalette(red);
        warning->setFont(small);
        warning->setWordWrap(true);  // the panel is narrow; a long line wraps
        warning->hide();
        column->addWidget(warning);
    }
    column->addStretch(1);
    return gbAbout;
}

void TMForm::BuildConnectInfo(QVBoxLayout* column) {
    // What a user gives out: the port, this machine's addresses and the host
    // key's fingerprint as clients show it, each selectable for copying.
    auto* block = new QWidget(gbAbout);
    block->setObjectName("pnlConnectInfo");
    block->setFixedHeight(kConnectInfoHeight);
    auto* rows = new QVBoxLayout(block);
    rows->setContentsMargins(0, 2, 0, 0);
    rows->setSpacing(2);
    lbPort = new QLabel(block);
    lbPort->setObjectName("lbPort");
    lbPort->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(lbPort);
    QFont fixed = reRaw->font();
    fixed.setPointSize(8);
    edAddresses = CopyableText(block, "edAddresses", 2, fixed);
    rows->addWidget(edAddresses);
    rows->addWidget(new QLabel("Server key, as clients show it:", block));
    edFingerprint = CopyableText(block, "edFingerprint", 2, fixed);
    // A fingerprint has no words: a '/' in it is no place to break, and a
    // break there can push its end onto a third line, out of view.
    edFingerprint->setWordWrapMode(QTextOption::WrapAnywhere);
    rows->addWidget(edFingerprint);
    rows->addStretch(1);
    column->addWidget(block);
}

void TMForm::UpdateConnectInfo() {
    if (FDataModule == nullptr) {
        lbPort->setText("Port:");
        edAddresses->setPlainText(QString());
        edFingerprint->setPlainText(QString());
        return;
    }
    const TConnectInfo info = FCore.ConnectInfo();
    lbPort->setText(QString("Port %1 at:").arg(info.Port));
    const QString addresses = Text(AddressListText(info.Addresses));
    if (edAddresses->toPlainText() != addresses) edAddresses->setPlainText(addresses);
    const QString fingerprint = info.Fingerprint.empty() ? QString("(no key yet: one is made at Start)")
                                                         : Text(info.Fingerprint);
    if (edFingerprint->toPlainText() != fingerprint) edFingerprint->setPlainText(fingerprint);
}

void TMForm::SetCaption(QPushButton* button, const QString& caption) {
    button->setAccessibleName(caption);
    button->setToolTip(caption);
    button->setText(FCore.Slides().NavCaptions() ? caption : QString());
}

void TMForm::SetNavCaptions(bool shown) {
    for (QPushButton* b : {btnNav, btnStart, btnSessions, btnSettings, btnExit})
        b->setText(shown ? b->accessibleName() : QString());
}

// ---- Layout and sliding -----------------------------------------------------------

void TMForm::LayoutBody() {
    const int w = FBody->width();
    const int h = FBody->height();
    const TSlides& slides = FCore.Slides();
    FNav->setGeometry(0, 0, slides.NavWidth, h);
    // The log and the Sessions page take the same place, one at a time.
    reRaw->setGeometry(slides.NavWidth, 0, std::max(0, w - slides.NavWidth), h);
    FSessionsPage->setGeometry(reRaw->geometry());
    // The panel keeps its full width and moves in from the right edge, over the log.
    FSettingsPanel->setGeometry(w - slides.SettingsWidth, 0, kSettingsOpen, h);
    FSettingsPanel->setVisible(slides.SettingsWidth > 0);
}

void TMForm::ToggleNav() {
    if (NavOpen()) SetNavCaptions(false);
    FCore.ToggleNav();
}

void TMForm::ToggleSettings() { FCore.ToggleSettings(); }

void TMForm::OpenSettings() { FCore.OpenSettings(); }

void TMForm::ToggleSessions() {
    FSessionsShown = !FSessionsShown;
    btnSessions->setChecked(FSessionsShown);
    FSessionsPage->setVisible(FSessionsShown);
    reRaw->setVisible(!FSessionsShown);
    FSettingsPanel->raise();
    if (FSessionsShown) FSessionsPage->Refresh();
}

void TMForm::StartSliding() {
    // The panel opens with the port, addresses and host key of the moment.
    if (FCore.Slides().SettingsOpen() && FCore.Slides().SettingsWidth == 0) UpdateConnectInfo();
    if (FCore.Slides().Moving()) {
        if (FCore.Slides().SettingsTarget > 0) FSettingsPanel->show();
        FSlideTimer->start();
    }
}

void TMForm::SlideStep() {
    if (!FCore.SlideStep()) FSlideTimer->stop();
    if (FCore.Slides().NavCaptions()) SetNavCaptions(true);
    LayoutBody();
}

// ---- Showing, the start timer and Start ------------------------------------------

void TMForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!FShown) {
        FShown = true;
        FirstShow();
    }
}

void TMForm::FirstShow() {
    const TPanelValues panel = FCore.FirstShow();
    lbVer->setText(Text(FSVersion()));
    edUser->setText(Text(panel.Username));
    {
        // The field shows a known password (never the factory default); the
        // settings' plain copy is wiped once the field has it.
        const QSignalBlocker quiet(edPass);
        edPass->setText(QString::fromUtf8(panel.Password.Data(), static_cast<qsizetype>(panel.Password.Size())));
    }
    edPort->setValue(PortFromText(panel.PortText));
    edRoot->setText(Text(panel.Root));
    {
        const QSignalBlocker quiet(edKeys);
        edKeys->setPlainText(Text(panel.AuthorizedKeys.value_or(std::string())));
    }
    UpdateConnectInfo();
    FStartTimer->start();
}

void TMForm::StartTimerFired() {
    FStartTimer->stop();
    StartUpdateCheck();
    if (FOptions.StartSwitch) Start();
}

void TMForm::Start() { FCore.Start(); }

void TMForm::ShowStartState(TStartState state) {
    SetCaption(btnStart, StartCaption(state));
    btnStart->setEnabled(state == TStartState::ssReady);
    if (state != TStartState::ssStarted) return;
    // The port listened on (and a key made for the occasion) once they are known.
    UpdateConnectInfo();
    FListenChecks = 0;
    FListenTimer->start();
    btnStart->setChecked(true);
}

void TMForm::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

void TMForm::ShouldWarn() { FCore.FieldChanged(); }

void TMForm::ShowRestartNotice() {
    gbAbout->setFixedHeight(kAboutWarnHeight);
    lbWarn1->show();
    lbWarn2->show();
}

TPanelValues TMForm::TakePanel() {
    TPanelValues panel;
    panel.Username = Utf8(edUser->text());
    // The password leaves the field: once it is hashed, no copy of it stays.
    panel.Password = TakeSecretField(edPass);
    panel.PortText = Utf8(edPort->text());
    panel.Root = Utf8(edRoot->text());
    panel.AuthorizedKeys = Utf8(edKeys->toPlainText());
    return panel;
}

void TMForm::FocusPassword() { edPass->setFocus(Qt::OtherFocusReason); }

void TMForm::MarkPasswordMissing(bool missing) {
    if (edPass->property("missing").toBool() == missing) return;
    edPass->setProperty("missing", missing);
    edPass->setPlaceholderText(missing ? "A password must be set" : QString());
    edPass->setToolTip(missing ? "Set a password of your own: the server does not start with the factory password"
                               : QString());
    // The style sheet reads the property when the style is applied again.
    edPass->style()->unpolish(edPass);
    edPass->style()->polish(edPass);
}

void TMForm::BrowseRoot() {
    QString start = edRoot->text();
    if (!QFileInfo(start).isDir()) start.clear();
    const QString chosen = QFileDialog::getExistingDirectory(
        this, "Root path", start, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (!chosen.isEmpty()) edRoot->setText(QDir::toNativeSeparators(chosen));
}

void TMForm::OpenUrl(const std::string& url) {
    if (OnOpenUrl) OnOpenUrl(url);
}

// ---- Update check ------------------------------------------------------------------

void TMForm::StartUpdateCheck() {
    if (!FOptions.UpdateCheck || FOptions.UpdateUrl.empty() || FClosed) return;
    FUpdate = std::make_unique<TUpdateCheck>(this);
    // A check that cannot start changes nothing.
    FUpdate->Start(FOptions.UpdateUrl, FOptions.UpdateTimeoutMs,
                   [this](const std::optional<std::string>& version) { UpdateCheckDone(version); });
}

void TMForm::UpdateCheckDone(const std::optional<std::string>& version) {
    if (FClosed) return;
    FCore.UpdateDone(version);
    if (OnUpdateCheckDone) OnUpdateCheckDone();
}

void TMForm::ShowUpdateNotice(const std::string& text) {
    lbVer->setText(Text(text));
    QPalette red = lbVer->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    lbVer->setPalette(red);
    lbVer->setToolTip("Open the download page");
}

// ---- The log pane --------------------------------------------------------------------

void TMForm::RawLog(const std::string& line, uint32_t color) {
    std::string text = LogLineText(line);
    if (text.empty()) return;
    FLog.Push(std::move(text), color);
}

void TMForm::FlushLog() {
    const std::deque<TLogEntry> lines = FLog.Take();
    if (lines.empty()) return;
    QTextDocument* document = reRaw->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    bool empty = document->isEmpty();
    for (const TLogEntry& entry : lines) {
        format.setForeground(LogColor(entry.Color));
        if (!empty) cursor.insertBlock();
        empty = false;
        cursor.insertText(Text(entry.Line), format);
    }
    cursor.endEditBlock();
    // The caret goes to the end and the newest line into view, with the
    // beginnings of the lines shown (the caret at the end of a long line would
    // scroll them out of sight to the left). Once more after the pane has laid
    // itself out: a line that brings the horizontal scroll bar makes the view
    // lower.
    reRaw->moveCursor(QTextCursor::End);
    ScrollToNewestLine();
    QMetaObject::invokeMethod(this, [this] { ScrollToNewestLine(); }, Qt::QueuedConnection);
}

void TMForm::ScrollToNewestLine() {
    reRaw->verticalScrollBar()->setValue(reRaw->verticalScrollBar()->maximum());
    reRaw->horizontalScrollBar()->setValue(0);
}

// ---- Closing and placement -----------------------------------------------------------

void TMForm::closeEvent(QCloseEvent* event) {
    CloseSteps();
    QMainWindow::closeEvent(event);
}

void TMForm::CloseSteps() {
    if (FClosed) return;
    FClosed = true;
    FStartTimer->stop();
    FListenTimer->stop();
    if (FUpdate) FUpdate->Cancel();
    FSessionsPage->SetMonitor(nullptr);
    FCore.Close();
    FLog.Release();
    SavePlacement();
}

void TMForm::RestorePlacement() {
    QSettings store(kPlacementOrganization, kPlacementApplication);
    store.beginGroup(kPlacementGroup);
    const QByteArray geometry = store.value("Geometry").toByteArray();
    const bool navOpen = store.value("NavOpen", false).toBool();
    store.endGroup();
    if (navOpen) {
        FCore.SetNavOpen(true);
        SetNavCaptions(true);
    }
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        resize(kClientWidth, kClientHeight);
        const QRect screenArea = screen() != nullptr ? screen()->availableGeometry() : QRect();
        if (!screenArea.isEmpty()) {
            QRect frame(QPoint(0, 0), size());
            frame.moveCenter(screenArea.center());
            move(frame.topLeft());
        }
    }
}

void TMForm::SavePlacement() {
    QSettings store(kPlacementOrganization, kPlacementApplication);
    store.beginGroup(kPlacementGroup);
    store.setValue("Geometry", saveGeometry());
    store.setValue("NavOpen", NavOpen());
    store.endGroup();
    store.sync();
}

}  // namespace pellbox
