#include "app/gui/GuiText.h"

#include <QLabel>

namespace pellbox {

QLabel* MakeHeading(const QString& text, const char* name, QWidget* parent) {
    auto* heading = new QLabel(text, parent);
    heading->setObjectName(name);
    QFont font = heading->font();
    font.setPointSize(14);
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

}  // namespace pellbox
