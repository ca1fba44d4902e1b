#include "app/win/NavGlyphs.h"

namespace pellbox::win {

namespace {

// A pen and a brush selected for the lifetime of the object.
class TPaint {
public:
    TPaint(HDC dc, COLORREF line, int width, COLORREF fill, bool filled) : FDc(dc) {
        FPen = CreatePen(PS_SOLID, width, line);
        FBrush = filled ? CreateSolidBrush(fill) : static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
        FOldPen = SelectObject(dc, FPen);
        FOldBrush = SelectObject(dc, FBrush);
        FFilled = filled;
    }
    ~TPaint() {
        SelectObject(FDc, FOldPen);
        SelectObject(FDc, FOldBrush);
        DeleteObject(FPen);
        if (FFilled) DeleteObject(FBrush);
    }
    TPaint(const TPaint&) = delete;
    TPaint& operator=(const TPaint&) = delete;

private:
    HDC FDc;
    HPEN FPen;
    HBRUSH FBrush;
    HGDIOBJ FOldPen, FOldBrush;
    bool FFilled;
};

int X(const RECT& r, int per24) { return r.left + (r.right - r.left) * per24 / 24; }
int Y(const RECT& r, int per24) { return r.top + (r.bottom - r.top) * per24 / 24; }

}  // namespace

void DrawNavGlyph(HDC dc, const RECT& r, TNavGlyph glyph, COLORREF color) {
    switch (glyph) {
        case TNavGlyph::ngBox: {
            // A box with its lid: the program's own sign.
            TPaint paint(dc, color, 2, color, false);
            Rectangle(dc, X(r, 3), Y(r, 8), X(r, 21), Y(r, 21));
            POINT lid[] = {{X(r, 3), Y(r, 8)}, {X(r, 7), Y(r, 3)}, {X(r, 17), Y(r, 3)}, {X(r, 21), Y(r, 8)}};
            Polyline(dc, lid, 4);
            MoveToEx(dc, X(r, 9), Y(r, 12), nullptr);
            LineTo(dc, X(r, 15), Y(r, 12));
            break;
        }
        case TNavGlyph::ngStart: {
            TPaint paint(dc, color, 1, color, true);
            POINT play[] = {{X(r, 6), Y(r, 3)}, {X(r, 20), Y(r, 12)}, {X(r, 6), Y(r, 21)}};
            Polygon(dc, play, 3);
            break;
        }
        case TNavGlyph::ngSessions: {
            // Rows of a list, each with its bullet.
            TPaint paint(dc, color, 2, color, true);
            for (int row : {5, 12, 19}) {
                Rectangle(dc, X(r, 3), Y(r, row - 1), X(r, 6), Y(r, row + 2));
                MoveToEx(dc, X(r, 9), Y(r, row), nullptr);
                LineTo(dc, X(r, 21), Y(r, row));
            }
            break;
        }
        case TNavGlyph::ngSettings: {
            // A toothed wheel: eight teeth around a ring.
            TPaint paint(dc, color, 3, color, false);
            static const int teeth[8][4] = {{12, 1, 12, 5},  {12, 19, 12, 23}, {1, 12, 5, 12},  {19, 12, 23, 12},
                                            {4, 4, 7, 7},    {17, 17, 20, 20}, {4, 20, 7, 17},  {17, 7, 20, 4}};
            for (const auto& t : teeth) {
                MoveToEx(dc, X(r, t[0]), Y(r, t[1]), nullptr);
                LineTo(dc, X(r, t[2]), Y(r, t[3]));
            }
            Ellipse(dc, X(r, 6), Y(r, 6), X(r, 18), Y(r, 18));
            break;
        }
        case TNavGlyph::ngExit: {
            // A door frame with an arrow leaving it.
            TPaint paint(dc, color, 2, color, false);
            POINT frame[] = {{X(r, 13), Y(r, 3)}, {X(r, 3), Y(r, 3)}, {X(r, 3), Y(r, 21)}, {X(r, 13), Y(r, 21)}};
            Polyline(dc, frame, 4);
            MoveToEx(dc, X(r, 9), Y(r, 12), nullptr);
            LineTo(dc, X(r, 21), Y(r, 12));
            POINT head[] = {{X(r, 16), Y(r, 7)}, {X(r, 21), Y(r, 12)}, {X(r, 16), Y(r, 17)}};
            Polyline(dc, head, 3);
            break;
        }
    }
}

void DrawLinkGlyph(HDC dc, const RECT& r, int index, bool pressed) {
    // The colours of the Qt window's images: home blue, code black, chat
    // purple, people blue.
    static const COLORREF colors[4] = {RGB(0x1e, 0x6f, 0xb8), RGB(0x24, 0x29, 0x2e), RGB(0x56, 0x3a, 0xcc),
                                       RGB(0x0a, 0x66, 0xc2)};
    const COLORREF color = colors[index & 3];
    HBRUSH back = CreateSolidBrush(pressed ? RGB(0xdd, 0xdd, 0xdd) : RGB(0xf4, 0xf4, 0xf4));
    FillRect(dc, &r, back);
    DeleteObject(back);
    const RECT g{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
    switch (index & 3) {
        case 0: {  // a house
            TPaint paint(dc, color, 1, color, true);
            POINT roof[] = {{X(g, 12), Y(g, 2)}, {X(g, 23), Y(g, 12)}, {X(g, 1), Y(g, 12)}};
            Polygon(dc, roof, 3);
            Rectangle(dc, X(g, 5), Y(g, 11), X(g, 19), Y(g, 22));
            break;
        }
        case 1: {  // code brackets
            TPaint paint(dc, color, 2, color, false);
            POINT left[] = {{X(g, 9), Y(g, 5)}, {X(g, 3), Y(g, 12)}, {X(g, 9), Y(g, 19)}};
            POINT right[] = {{X(g, 15), Y(g, 5)}, {X(g, 21), Y(g, 12)}, {X(g, 15), Y(g, 19)}};
            Polyline(dc, left, 3);
            Polyline(dc, right, 3);
            break;
        }
        case 2: {  // a speech bubble
            TPaint paint(dc, color, 1, color, true);
            RoundRect(dc, X(g, 2), Y(g, 3), X(g, 22), Y(g, 17), 8, 8);
            POINT tail[] = {{X(g, 6), Y(g, 16)}, {X(g, 6), Y(g, 22)}, {X(g, 12), Y(g, 16)}};
            Polygon(dc, tail, 3);
            break;
        }
        default: {  // two people
            TPaint paint(dc, color, 1, color, true);
            Ellipse(dc, X(g, 3), Y(g, 3), X(g, 10), Y(g, 10));
            Ellipse(dc, X(g, 14), Y(g, 3), X(g, 21), Y(g, 10));
            Chord(dc, X(g, 1), Y(g, 12), X(g, 12), Y(g, 30), X(g, 12), Y(g, 21), X(g, 1), Y(g, 21));
            Chord(dc, X(g, 12), Y(g, 12), X(g, 23), Y(g, 30), X(g, 23), Y(g, 21), X(g, 12), Y(g, 21));
            break;
        }
    }
}

}  // namespace pellbox::win
