#pragma once
// Small pieces the window's pages share: UTF-8 text to and from Qt's strings,
// and the heading a page or panel begins with.

#include <QString>

#include <string>

class QLabel;
class QWidget;

namespace pellbox {

inline QString Text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A bold 14-point heading named `name`.
QLabel* MakeHeading(const QString& text, const char* name, QWidget* parent);

}  // namespace pellbox
