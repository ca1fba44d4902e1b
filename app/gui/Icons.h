#pragma once
// The window's icons, drawn by the program itself (no image files to ship):
// simple line drawings that stay legible at 16 to 32 pixels.

#include <QColor>
#include <QIcon>

namespace pellbox {

enum class TIconKind {
    Box,       // the "Pellbox!" button and the window's own icon
    Start,     // the Start button
    Settings,  // the "Settings" button
    Exit,      // the "Exit" button
    Sessions,  // the "Sessions" button: who is connected
    Folder,    // the folder browser next to the root path
    Eye,       // show the password while held
    Home,      // the maker's home page
    Code,      // the maker's page on a code-hosting network
    Chat,      // the maker's page on a microblogging network
    People,    // the maker's page on a professional network
};

// The icon of the given kind, drawn in the given colour.
QIcon MakeIcon(TIconKind kind, const QColor& color);

}  // namespace pellbox
